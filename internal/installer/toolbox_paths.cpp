#include "installer/toolbox_paths.h"

#include <windows.h>

#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace halvex::installer {

namespace {

constexpr std::string_view kProductFolder = "Tessor Software GmbH\\Halvex";

std::string programFiles() {
  std::string pf = platform::Getenv("ProgramFiles");
  return pf.empty() ? "C:\\Program Files" : pf;
}

std::string localAppData() {
  std::string dir = platform::Getenv("LOCALAPPDATA");
  return dir.empty() ? platform::PathJoin(platform::Getenv("USERPROFILE"), "AppData\\Local") : dir;
}

std::string roamingAppData() {
  std::string dir = platform::Getenv("APPDATA");
  return dir.empty() ? platform::PathJoin(platform::Getenv("USERPROFILE"), "AppData\\Roaming") : dir;
}

std::string programData() {
  std::string dir = platform::Getenv("ProgramData");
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
  auto in = platform::OpenForRead(source);
  if (!in) return Wrap(in.error(), "open source");
  return copyFileFrom(in->get(), destination);
}

Status copyFileFrom(HANDLE source, std::string_view destination) {
  const std::string dest(destination);
  const std::string tmp = dest + ".tmp";
  auto out = platform::CreateForWrite(tmp, 0);
  if (!out) return Wrap(out.error(), "create temp file");
  // Reads name their offset, so the source handle's own position is neither used nor moved: a
  // handle held for the whole process can be copied from again.
  if (auto st = platform::CopyDataFromStart(source, out->get()); !st) {
    out->reset();
    (void)platform::RemoveFile(tmp);
    return Wrap(st.error(), "copy");
  }
  // Flushed before the rename so a crash cannot leave a short executable under the real name.
  if (auto st = platform::FlushAndClose(*out); !st) {
    (void)platform::RemoveFile(tmp);
    return Wrap(st.error(), "close temp file");
  }
  if (auto failed = platform::ReplaceWithTempFile(tmp, dest)) {
    return Wrap(failed->error, failed->stage == platform::ReplaceFailure::Stage::Remove ? "remove" : "rename");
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
