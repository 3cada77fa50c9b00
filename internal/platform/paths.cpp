#include "platform/paths.h"

#include <windows.h>

#include <vector>

#include "platform/error.h"
#include "platform/utf.h"

namespace halvex::platform {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

// Length of the volume name at the start: "C:" or "\\server\share".
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    size_t i = 3;
    while (i < p.size() && !isSep(p[i])) ++i;  // server
    if (i < p.size()) {
      ++i;
      size_t shareStart = i;
      while (i < p.size() && !isSep(p[i])) ++i;  // share
      if (i > shareStart) return i;
    }
  }
  return 0;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const size_t volLen = volumeLength(path);
  std::string volume(path.substr(0, volLen));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(volLen);
  const bool rooted = !rest.empty() && isSep(rest.front());

  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !isSep(rest[i])) ++i;
    std::string_view elem = rest.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
      }
      continue;
    }
    elems.push_back(elem);
  }

  std::string out = volume;
  if (rooted) out += '\\';
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '\\';
    out += elems[k];
  }
  // Nothing after the volume: a drive alone means its current directory ("C:."), a share
  // alone is its root and stays as it is.
  if (out.size() == volume.size() && !rooted && !(volume.size() > 2 && volume[1] == '\\')) out += '.';
  return out;
}

std::string PathDir(std::string_view path) {
  const size_t volLen = volumeLength(path);
  size_t i = path.size();
  while (i > volLen && !isSep(path[i - 1])) --i;
  return CleanPath(path.substr(0, i));
}

std::string PathBase(std::string_view path) {
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  return std::string(path.substr(i));
}

std::string PathJoin(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (!out.empty() && isSep(out.back())) out.pop_back();
  while (!b.empty() && isSep(b.front())) b.remove_prefix(1);
  out += '\\';
  out += b;
  return out;
}

namespace {
DWORD attributes(std::string_view path) {
  auto w = ToUtf16(path);
  if (!w || w->empty()) return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesW(w->c_str());
}
}  // namespace

bool FileExists(std::string_view path) {
  const DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(std::string_view path) {
  const DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<std::string> AbsolutePath(std::string_view path) {
  auto wpath = ToUtf16(path);
  if (!wpath) return std::unexpected(wpath.error());
  if (wpath->empty()) return Fail("absolute path: empty path");
  DWORD need = GetFullPathNameW(wpath->c_str(), 0, nullptr, nullptr);
  for (int attempt = 0; attempt < 3 && need > 0; ++attempt) {
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(wpath->c_str(), need, full.data(), nullptr);
    if (got == 0) break;
    if (got < need) {
      full.resize(got);
      return CleanPath(ToUtf8Lossy(full));
    }
    need = got;  // the current directory changed in between
  }
  return FailWin32(fmt::format("absolute path of {}", path));
}

std::string FirstMissingDir(std::string_view path) {
  std::string dir = CleanPath(path);
  std::string missing;
  while (!dir.empty() && !DirectoryExists(dir)) {
    missing = dir;
    const std::string parent = PathDir(dir);
    if (parent == dir || parent == ".") break;
    dir = parent;
  }
  return missing;
}

// Creates `path` and every missing parent; an existing directory is success.
Status CreateDirectories(const std::string& path) {
  if (DirectoryExists(path)) return {};
  const std::string parent = PathDir(path);
  if (!parent.empty() && parent != path && parent != ".") {
    if (auto st = CreateDirectories(parent); !st) return st;
  }
  auto wpath = ToUtf16(path);
  if (!wpath) return Wrapf(wpath.error(), "mkdir {}", path);
  if (!CreateDirectoryW(wpath->c_str(), nullptr)) {
    const std::uint32_t code = LastErrorCode();
    // Made by someone else in the meantime, or a volume root: both are fine as directories.
    if (DirectoryExists(path)) return {};
    return FailWin32Code(code, fmt::format("mkdir {}", path));
  }
  return {};
}


}  // namespace halvex::platform
