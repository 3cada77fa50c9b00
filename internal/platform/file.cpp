#include "platform/file.h"

#include <algorithm>

#include "platform/paths.h"
#include "platform/utf.h"

namespace halvex::platform {

namespace {

Result<std::wstring> wide(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail("path contains a zero character");
  return ToUtf16(path);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Result<UniqueFile> OpenForRead(std::string_view path, DWORD share) {
  auto w = wide(path);
  if (!w) return std::unexpected(w.error());
  UniqueFile file(CreateFileW(w->c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return FailWin32("");
  return file;
}

Result<UniqueFile> CreateForWrite(std::string_view path, DWORD share) {
  auto w = wide(path);
  if (!w) return std::unexpected(w.error());
  UniqueFile file(CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return FailWin32("");
  return file;
}

Status WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr)) return FailWin32("");
    if (written == 0) return Fail("nothing written");
    data.remove_prefix(written);
  }
  return {};
}

Status CopyData(HANDLE from, HANDLE to) {
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return FailWin32("");
    if (got == 0) return {};
    if (auto st = WriteAll(to, std::string_view(buffer.data(), got)); !st) return st;
  }
}

Status CopyDataFromStart(HANDLE from, HANDLE to) {
  std::vector<char> buffer(256 * 1024);
  std::uint64_t offset = 0;
  for (;;) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &at) &&
        GetLastError() != ERROR_HANDLE_EOF) {
      return FailWin32("");
    }
    if (got == 0) return {};
    offset += got;
    if (auto st = WriteAll(to, std::string_view(buffer.data(), got)); !st) return st;
  }
}

Status FlushAndClose(UniqueFile& file) {
  if (!FlushFileBuffers(file.get())) {
    const std::uint32_t code = LastErrorCode();
    file.reset();
    return FailWin32Code(code, "");
  }
  if (!CloseHandle(file.release())) return FailWin32("");
  return {};
}

Status RemoveFile(std::string_view path) {
  auto w = wide(path);
  if (!w) return std::unexpected(w.error());
  if (!DeleteFileW(w->c_str())) return FailWin32("");
  return {};
}

Status RenameFile(std::string_view from, std::string_view to, bool writeThrough) {
  auto wfrom = wide(from);
  if (!wfrom) return std::unexpected(wfrom.error());
  auto wto = wide(to);
  if (!wto) return std::unexpected(wto.error());
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (writeThrough ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(wfrom->c_str(), wto->c_str(), flags)) return FailWin32("");
  return {};
}

Result<std::string> ReadWholeFile(std::string_view path) {
  auto file = OpenForRead(path, kShareAll);
  if (!file) return std::unexpected(file.error());
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file->get(), buffer, sizeof buffer, &got, nullptr)) return FailWin32("");
    if (got == 0) return data;
    data.append(buffer, got);
  }
}

Status WriteWholeFile(std::string_view path, std::string_view data) {
  auto file = CreateForWrite(path);
  if (!file) return std::unexpected(file.error());
  return WriteAll(file->get(), data);
}

Status CopyWholeFile(std::string_view source, std::string_view destination) {
  auto data = ReadWholeFile(source);
  if (!data) return Wrap(data.error(), "read source");
  if (auto st = WriteWholeFile(destination, *data); !st) return Wrap(st.error(), "write destination");
  return {};
}

Status WriteFileAtomic(std::string_view path, std::string_view data) {
  const std::string tempPath = std::string(path) + ".tmp";
  auto file = CreateForWrite(tempPath, 0);
  if (!file) return Wrapf(file.error(), "open {}", tempPath);
  auto discard = [&](Error cause, std::string_view step) {
    file->reset();
    (void)RemoveFile(tempPath);
    return Wrapf(std::move(cause), "{} {}", step, tempPath);
  };
  if (auto st = WriteAll(file->get(), data); !st) return discard(st.error(), "write");
  if (auto st = FlushAndClose(*file); !st) return discard(st.error(), "flush");
  if (auto st = RenameFile(tempPath, path, /*writeThrough=*/true); !st) {
    (void)RemoveFile(tempPath);
    return Wrapf(st.error(), "replace {}", path);
  }
  return {};
}

std::optional<ReplaceFailure> ReplaceWithTempFile(const std::string& tmp, const std::string& dest) {
  using Stage = ReplaceFailure::Stage;
  // One rename over the destination: at every moment the name holds the whole old or the whole
  // new file. Deleting first would leave the name empty until the rename, and a process ended
  // in between (an update killed halfway) would leave no executable at all.
  // Windows refuses to rename over a read-only file; Wine would not, so ask first and let both
  // take the same way.
  if (auto w = wide(dest)) {
    const DWORD attrs = GetFileAttributesW(w->c_str());
    const bool readOnly = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0;
    if (!readOnly && RenameFile(tmp, dest)) return std::nullopt;
  }
  auto removed = RemoveFile(dest);
  if (removed || removed.error().Win32Code() == ERROR_FILE_NOT_FOUND) {
    if (auto st = RenameFile(tmp, dest); !st) {
      (void)RemoveFile(tmp);
      return ReplaceFailure{Stage::Rename, st.error()};
    }
    return std::nullopt;
  }
  const std::string aside = dest + ".old";
  (void)RemoveFile(aside);
  if (auto st = RenameFile(dest, aside); !st) {
    (void)RemoveFile(tmp);
    return ReplaceFailure{Stage::Remove, removed.error()};
  }
  if (auto st = RenameFile(tmp, dest); !st) {
    (void)RenameFile(aside, dest);
    (void)RemoveFile(tmp);
    return ReplaceFailure{Stage::Rename, st.error()};
  }
  (void)RemoveFile(aside);  // stays behind while it is still in use
  return std::nullopt;
}

Result<std::vector<DirEntry>> ListDirectory(std::string_view dir) {
  auto pattern = wide(PathJoin(dir, "*"));
  if (!pattern) return std::unexpected(pattern.error());
  WIN32_FIND_DATAW fd;
  UniqueFind find(FindFirstFileW(pattern->c_str(), &fd));
  if (!find) return FailWin32("");
  std::vector<DirEntry> entries;
  for (;;) {
    const std::wstring_view name = fd.cFileName;
    if (name != L"." && name != L"..") {
      entries.push_back(DirEntry{ToUtf8Lossy(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                                 (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow,
                                 fd.ftLastWriteTime});
    }
    if (!FindNextFileW(find.get(), &fd)) {
      const std::uint32_t code = LastErrorCode();
      if (code == ERROR_NO_MORE_FILES) return entries;
      return FailWin32Code(code, "");
    }
  }
}

std::optional<std::string> LookupEnv(std::string_view name) {
  auto wname = ToUtf16(name);
  if (!wname || wname->empty()) return std::nullopt;
  std::wstring value;
  DWORD need = GetEnvironmentVariableW(wname->c_str(), nullptr, 0);
  // The value may change between the two calls (another thread sets it): ask until it fits.
  for (int attempt = 0; attempt < 4 && need > 0; ++attempt) {
    value.resize(need);
    const DWORD got = GetEnvironmentVariableW(wname->c_str(), value.data(), need);
    if (got == 0 && LastErrorCode() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;  // removed meanwhile
    if (got < need) {
      value.resize(got);
      return ToUtf8Lossy(value);
    }
    need = got;
  }
  return std::nullopt;
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

std::string TempDirectory() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(static_cast<DWORD>(std::size(buf)), buf);
  if (n == 0 || n >= std::size(buf)) return {};
  return ToUtf8Lossy(std::wstring_view(buf, n));
}

}  // namespace halvex::platform
