#include "installer/install_dir.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <optional>

#include "installer/toolbox_paths.h"
#include "logging/log.h"
#include "platform/acl.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace halvex::installer {

namespace {

// A known folder as Windows records it for the machine (not from the environment, which the
// user who started an elevated process can change).
std::optional<std::string> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::optional<std::string> path;
  if (SUCCEEDED(hr) && raw != nullptr) path = CanonicalPath(platform::ToUtf8Lossy(raw));
  CoTaskMemFree(raw);
  return path;
}

// The path with its existing part resolved the way the file system sees it (long names, links
// followed), so "C:\PROGRA~1" or a junction cannot pass for some other folder.
std::string resolved(const std::string& path) {
  std::string existing = path;
  std::string rest;
  while (!platform::DirectoryExists(existing)) {
    const std::string parent = platform::PathDir(existing);
    if (parent == existing || parent == ".") return path;
    rest = rest.empty() ? platform::PathBase(existing) : platform::PathJoin(platform::PathBase(existing), rest);
    existing = parent;
  }
  const std::string base = CanonicalPath(existing);
  return rest.empty() ? base : platform::CleanPath(platform::PathJoin(base, rest));
}

std::string withoutTrailingSeparator(std::string p) {
  while (p.size() > 3 && p.back() == '\\') p.pop_back();
  return p;
}

bool sameFolder(const std::string& a, const std::string& b) {
  return platform::EqualFold(withoutTrailingSeparator(a), withoutTrailingSeparator(b));
}

bool isInside(const std::string& path, const std::string& folder) {
  const std::string f = withoutTrailingSeparator(folder);
  const std::string p = withoutTrailingSeparator(path);
  return p.size() > f.size() && platform::EqualFold(p.substr(0, f.size()), f) &&
         (p[f.size()] == '\\' || f.back() == '\\');
}

bool isVolumeRoot(const std::string& path) { return platform::PathDir(path) == platform::CleanPath(path); }

bool insideProgramFiles(const std::string& path) {
  const std::string real = resolved(path);
  for (REFKNOWNFOLDERID id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86}) {
    if (auto pf = knownFolder(id); pf && isInside(real, *pf)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> CheckAgentInstallDir(std::string_view dir) {
  if (dir.find('%') != std::string_view::npos) {
    return Failf("install folder {} must not contain a percent sign (%)", dir);
  }
  auto absolute = platform::AbsolutePath(dir);
  if (!absolute) return Wrap(absolute.error(), "install folder");
  const std::string real = resolved(*absolute);
  if (isVolumeRoot(*absolute) || isVolumeRoot(real)) {
    return Failf("install folder {} is the root of a drive; choose a folder below it", *absolute);
  }
  if (auto windows = knownFolder(FOLDERID_Windows); windows && (sameFolder(real, *windows) || isInside(real, *windows))) {
    return Failf("install folder {} is inside the Windows folder; choose another folder", *absolute);
  }
  const struct {
    REFKNOWNFOLDERID id;
    const char* name;
  } roots[] = {
      {FOLDERID_ProgramFiles, "Program Files"},
      {FOLDERID_ProgramFilesX86, "Program Files (x86)"},
      {FOLDERID_ProgramData, "ProgramData"},
  };
  for (const auto& root : roots) {
    if (auto folder = knownFolder(root.id); folder && sameFolder(real, *folder)) {
      return Failf("install folder {} is the {} folder itself; choose a folder below it", *absolute, root.name);
    }
  }
  return *absolute;
}

Status PrepareAgentInstallDir(const std::string& dir) {
  const std::string created = platform::FirstMissingDir(dir);
  if (auto st = platform::CreateDirectories(dir); !st) return Wrap(st.error(), "create install dir");
  const Status acl = !created.empty() && !insideProgramFiles(created) ? platform::SetDirACLProtected(created)
                                                                      : platform::SetDirACLEveryone(dir);
  if (!acl) LogWarn("failed to set directory ACL", {{"err", acl.error()}});
  return {};
}

}  // namespace halvex::installer
