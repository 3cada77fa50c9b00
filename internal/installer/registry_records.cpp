#include "installer/registry_records.h"

#include "platform/process_info.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "installer/agent_exe.h"
#include "installer/detect.h"
#include "installer/endpoints.h"
#include "installer/self_image.h"
#include "installer/toolbox_paths.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace halvex::installer {

namespace {

using platform::registry::Key;

// Size of a file in KiB (rounded down), or the fallback when it cannot be read.
std::uint32_t fileSizeKiB(std::string_view path, std::uint32_t fallback) {
  auto wpath = platform::ToUtf16(path);
  if (!wpath) return fallback;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wpath->c_str(), GetFileExInfoStandard, &data)) return fallback;
  const std::uint64_t bytes = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes / 1024, std::numeric_limits<std::uint32_t>::max()));
}


using TextValues = std::vector<std::pair<std::string_view, std::string>>;

// Writes an uninstall entry: the text values in order (the first failure is returned with the
// values written so far left in place), then the three DWORDs, whose failures do not matter.
Status writeUninstallEntry(HKEY root, std::string_view keyPath, std::string_view createFailure,
                           const TextValues& texts, std::uint32_t sizeKiB) {
  auto key = Key::Create(root, keyPath, KEY_SET_VALUE);
  if (!key) return Wrap(key.error(), createFailure);
  for (const auto& [name, value] : texts) {
    if (auto st = key->WriteString(name, value); !st) return Wrapf(st.error(), "set {}", name);
  }
  (void)key->WriteDword("EstimatedSize", sizeKiB);
  (void)key->WriteDword("NoModify", 0);
  (void)key->WriteDword("NoRepair", 0);
  return {};
}

HKEY toolboxHive(bool allUsers) { return allUsers ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// A value that does not read (missing, wrong type, unreadable) reads as empty text.
std::string readOrEmpty(const Key& key, std::string_view name) { return key.ReadString(name).value_or(""); }

// The "Region" value of one hive, when it reads as text.
Result<std::string> readRegionValue(HKEY root) {
  auto key = Key::Open(root, kRegionKey, KEY_QUERY_VALUE);
  if (!key) return std::unexpected(key.error());
  return key->ReadString(kRegionValue);
}

struct UninstallList {
  HKEY root;
  std::string_view path;
};

const std::array<UninstallList, 3> kUninstallLists = {{
    {HKEY_LOCAL_MACHINE, kUninstallKeyRoot},
    {HKEY_LOCAL_MACHINE, kWow64UninstallKeyRoot},
    {HKEY_CURRENT_USER, kUninstallKeyRoot},
}};

// Walks the uninstall lists in order and calls visit(entryKey) for the first entry whose
// "DisplayName" matches wanted; returns whether one was found.
template <class Visit>
bool visitFirstMatch(std::string_view wanted, Visit&& visit) {
  for (const UninstallList& list : kUninstallLists) {
    std::vector<std::string> names;
    {
      auto listKey = Key::Open(list.root, list.path, KEY_READ);
      if (!listKey) continue;
      names = listKey->SubkeyNames().value_or(std::vector<std::string>{});
    }
    for (const std::string& name : names) {
      auto entry = Key::Open(list.root, std::string(list.path) + "\\" + name, KEY_QUERY_VALUE);
      if (!entry) continue;
      if (!displayNameMatches(readOrEmpty(*entry, "DisplayName"), wanted)) continue;
      visit(*entry);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string quotedCommand(std::string_view exePath, std::string_view arg) {
  std::string out;
  out.reserve(exePath.size() + arg.size() + 3);
  out += '"';
  out += exePath;
  out += "\" ";
  out += arg;
  return out;
}

std::string forwardSlashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

Result<std::string> MachineToolboxPath(std::string_view agentInstallDir) {
  if (const ToolboxLocation installed = readToolboxInstallDir(); installed.allUsers && !installed.dir.empty()) {
    const std::string exe = platform::PathJoin(installed.dir, kToolboxExeName);
    if (platform::FileExists(exe)) return exe;
  }
  auto self = platform::CurrentExecutablePath();
  if (!self) return Wrap(self.error(), "locate toolbox executable");
  const std::string copy = platform::PathJoin(agentInstallDir, kToolboxExeName);
  if (PathsEqual(*self, copy)) return copy;
  // An elevated helper copies from the image it pinned at start, not from a path that may
  // have been swapped since the consent prompt.
  if (auto st = copyRunningExecutable(*self, copy); !st) return Wrap(st.error(), "place toolbox copy");
  return copy;
}

Status WriteUninstallKeys(std::string_view agentInstallDir, std::string_view version) {
  const std::string agentExe = platform::PathJoin(agentInstallDir, kAgentExeName);
  auto machineToolbox = MachineToolboxPath(agentInstallDir);
  if (!machineToolbox) return std::unexpected(machineToolbox.error());
  const std::string toolbox = forwardSlashes(*machineToolbox);
  const std::string site = Endpoint(EndpointId::ProductSite);
  const TextValues texts = {
      {"DisplayName", "Halvex Agent"},
      {"Publisher", std::string(kPublisherName)},
      {"HelpLink", site + "/docs"},
      {"URLInfoAbout", site},
      {"DisplayVersion", std::string(version)},
      {"InstallLocation", std::string(agentInstallDir)},
      {"DisplayIcon", agentExe + ",0"},
      {"UninstallString", quotedCommand(toolbox, "/UNINSTALL")},
      {"ModifyPath", quotedCommand(toolbox, "/REPAIR")},
  };
  return writeUninstallEntry(HKEY_LOCAL_MACHINE, kAgentUninstallKey, "create agent uninstall key", texts,
                             fileSizeKiB(agentExe, kAgentDefaultSizeKiB));
}

bool AgentARPExists() { return Key::Open(HKEY_LOCAL_MACHINE, kAgentUninstallKey, KEY_QUERY_VALUE).has_value(); }

Status WriteToolboxUninstallKey(std::string_view toolboxExePath, std::string_view version, bool allUsers) {
  const std::string site = Endpoint(EndpointId::ProductSite);
  const TextValues texts = {
      {"DisplayName", "Halvex Toolbox"},
      {"Publisher", std::string(kPublisherName)},
      {"HelpLink", site + "/docs"},
      {"URLInfoAbout", site},
      {"DisplayVersion", std::string(version)},
      {"InstallLocation", platform::PathDir(toolboxExePath)},
      {"DisplayIcon", std::string(toolboxExePath) + ",0"},
      {"UninstallString", quotedCommand(toolboxExePath, "/UNINSTALL_TOOLBOX")},
      {"ModifyPath", quotedCommand(toolboxExePath, "/MODIFY")},
  };
  return writeUninstallEntry(toolboxHive(allUsers), kToolboxUninstallKey, "create toolbox uninstall key", texts,
                             fileSizeKiB(toolboxExePath, kToolboxDefaultSizeKiB));
}

void DeleteToolboxUninstallKey() {
  (void)platform::registry::DeleteTree(HKEY_LOCAL_MACHINE, kToolboxUninstallKey);
  (void)platform::registry::DeleteTree(HKEY_CURRENT_USER, kToolboxUninstallKey);
}

Status WriteToolboxRunKey(std::string_view toolboxExePath, bool allUsers) {
  auto run = Key::Open(toolboxHive(allUsers), kRunKey, KEY_SET_VALUE);
  if (!run) return Wrap(run.error(), "open Run key");
  return run->WriteString(kToolboxRunValue, quotedCommand(toolboxExePath, "--tray"));
}

Status DeleteToolboxRunKey() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    auto run = Key::Open(root, kRunKey, KEY_SET_VALUE);
    if (!run) continue;
    (void)run->DeleteValue(kToolboxRunValue);
    (void)run->DeleteValue(kLegacyRunValue);
  }
  return {};
}

std::string ReadRegion() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    auto value = readRegionValue(root);
    if (!value) continue;
    return *value == kRegionRussia ? std::string(kRegionRussia) : std::string(kRegionGlobal);
  }
  return std::string(kRegionGlobal);
}

Status WriteRegion(std::string_view region) {
  auto key = Key::Create(HKEY_LOCAL_MACHINE, kRegionKey, KEY_SET_VALUE);
  if (!key) {
    key = Key::Create(HKEY_CURRENT_USER, kRegionKey, KEY_SET_VALUE);
    if (!key) return std::unexpected(key.error());
  }
  return key->WriteString(kRegionValue, region);
}

bool IsRegionSet() {
  return readRegionValue(HKEY_CURRENT_USER).has_value() || readRegionValue(HKEY_LOCAL_MACHINE).has_value();
}

bool displayNameMatches(std::string_view displayName, std::string_view wanted) {
  const std::string name = platform::ToLower(displayName);
  const std::string want = platform::ToLower(wanted);
  if (name == want) return true;
  return name.size() > want.size() && name.compare(0, want.size(), want) == 0 && name[want.size()] == ' ';
}

InstalledProgram FindByDisplayName(std::string_view displayName) {
  InstalledProgram found;
  visitFirstMatch(displayName, [&](const Key& entry) {
    found.installLocation = readOrEmpty(entry, "InstallLocation");
    found.displayVersion = readOrEmpty(entry, "DisplayVersion");
    const std::string icon = readOrEmpty(entry, "DisplayIcon");
    std::string_view iconView = icon;
    if (const size_t comma = iconView.rfind(','); comma != std::string_view::npos) iconView = iconView.substr(0, comma);
    found.iconPath = std::string(platform::TrimSpace(iconView));
    if (found.installLocation.empty() && !found.iconPath.empty()) found.installLocation = platform::PathDir(found.iconPath);
  });
  return found;
}

InstalledProgram DetectManagerInstall() { return FindByDisplayName(kManagerDisplayName); }

std::string FindManagerUninstallString() {
  std::string command;
  visitFirstMatch(kManagerDisplayName, [&](const Key& entry) { command = readOrEmpty(entry, "UninstallString"); });
  return command;
}

}  // namespace halvex::installer
