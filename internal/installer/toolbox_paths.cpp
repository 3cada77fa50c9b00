#include "installer/toolbox_paths.h"

#include <windows.h>

#include <vector>

#include "installer/file_replace.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace halvex::installer {

namespace {

constexpr std::string_view kProductFolder = "Tessor Software GmbH\\Halvex";

std::string env(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::string();
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got);
  return platform::ToUtf8Lossy(value);
}

std::string programFiles() {
  std::string pf = env(L"ProgramFiles");
  return pf.empty() ? "C:\\Program Files" : pf;
}

std::string localAppData() {
  std::string dir = env(L"LOCALAPPDATA");
  return dir.empty() ? platform::PathJoin(env(L"USERPROFILE"), "AppData\\Local") : dir;
}

std::string roamingAppData() {
  std::string dir = env(L"APPDATA");
  return dir.empty() ? platform::PathJoin(env(L"USERPROFILE"), "AppData\\Roaming") : dir;
}

std::string programData() {
  std::string dir = env(L"ProgramData");
  return dir.empty() ? "C:\\ProgramData" : dir;
}

}  // namespace

std::string ToolboxInstallDir(bool allUsers) {
  return platform::PathJoin(platform::PathJoin(allUsers ? programFiles() : localAppData(), kProductFolder), "Toolbox");
}

std::string ToolboxUpdateDir() {
  return platform::PathJoin(platform::PathJoin(platform::PathJoin(localAppData(), kProductFolder), "Toolbox"), "update");
}

std::string DefaultInstallDir() { return platform::PathJoin(platform::PathJoin(programFiles(), kProductFolder), "Agent"); }

std::string startMenuShortcutPath(bool allUsers) {
  return platform::PathJoin(allUsers ? programData() : roamingAppData(),
                            "Microsoft\\Windows\\Start Menu\\Programs\\Halvex Toolbox.lnk");
}

Status copyFile(std::string_view source, std::string_view destination) {
  platform::UniqueFile in(CreateFileW(platform::ToUtf16Lossy(source).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in) return Wrap(Error::LastWin32(""), "open source");
  return copyFileFrom(in.get(), destination);
}

Status copyFileFrom(HANDLE source, std::string_view destination) {
  const std::string dest(destination);
  const std::string tmp = dest + ".tmp";
  const std::wstring wtmp = platform::ToUtf16Lossy(tmp);
  platform::UniqueFile out(CreateFileW(wtmp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return Wrap(Error::LastWin32(""), "create temp file");
  std::vector<char> buffer(256 * 1024);
  // Reads name their offset, so the source handle's own position is neither used nor moved: a
  // handle held for the whole process can be copied from again.
  std::uint64_t offset = 0;
  for (;;) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &at) &&
        GetLastError() != ERROR_HANDLE_EOF) {
      Error err = Error::LastWin32("");
      out.reset();
      DeleteFileW(wtmp.c_str());
      return Wrap(err, "copy");
    }
    if (got == 0) break;
    offset += got;
    DWORD put = 0;
    if (!WriteFile(out.get(), buffer.data(), got, &put, nullptr) || put != got) {
      Error err = Error::LastWin32("");
      out.reset();
      DeleteFileW(wtmp.c_str());
      return Wrap(err, "copy");
    }
  }
  // Flush before the rename so a crash cannot leave a short executable under the real name.
  if (!FlushFileBuffers(out.get()) || !CloseHandle(out.release())) {
    Error err = Error::LastWin32("");
    DeleteFileW(wtmp.c_str());
    return Wrap(err, "close temp file");
  }
  if (auto failed = ReplaceWithTempFile(tmp, dest)) {
    return Wrap(failed->error, failed->stage == ReplaceFailure::Stage::Remove ? "remove" : "rename");
  }
  return {};
}

bool pathsEqual(std::string_view a, std::string_view b) {
  if (a.empty()) return false;
  auto clean = [](std::string_view p) {
    std::string c = platform::CleanPath(p);
    while (c.size() > 3 && c.back() == '\\') c.pop_back();
    return c;
  };
  return platform::EqualFold(clean(a), clean(b));
}

std::string resolveLinks(std::string_view path) {
  if (path.empty()) return std::string();
  platform::UniqueFile h(CreateFileW(platform::ToUtf16Lossy(path).c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::string();
  std::wstring buf(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= buf.size()) return std::string();
  buf.resize(n);
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
    buf = buf.substr(4);
  }
  return platform::CleanPath(platform::ToUtf8Lossy(buf));
}

std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return std::string();
  std::string resolved = resolveLinks(path);
  return resolved.empty() ? platform::CleanPath(path) : resolved;
}

bool PathsEqual(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return platform::EqualFold(CanonicalPath(a), CanonicalPath(b));
}

}  // namespace halvex::installer
