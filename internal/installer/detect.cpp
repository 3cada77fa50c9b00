#include "installer/detect.h"

#include "installer/agent_exe.h"
#include "installer/version.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/text.h"

namespace halvex::installer {

namespace {

// A value that does not read (missing key, missing value, wrong type) reads as empty text.
std::string readStringOrEmpty(HKEY root, std::string_view keyPath, std::string_view name) {
  auto key = platform::registry::Key::Open(root, keyPath, KEY_QUERY_VALUE);
  if (!key) return std::string();
  auto value = key->ReadString(name);
  return value ? *value : std::string();
}

}  // namespace

InstallState DetectInstall() {
  InstallState st;
  bool fromService = false;

  if (auto key = platform::registry::Key::Open(HKEY_LOCAL_MACHINE, kAgentUninstallKey, KEY_QUERY_VALUE)) {
    st.InstallDir = key->ReadString("InstallLocation").value_or("");
    st.Version = key->ReadString("DisplayVersion").value_or("");
  }
  if (st.InstallDir.empty()) {
    const ServiceAgent svc = detectAgentFromService();
    if (svc.found) {
      st.InstallDir = svc.dir;
      st.Version = svc.version;
      fromService = true;
    }
  }

  const ToolboxLocation toolbox = readToolboxInstallDir();
  st.ToolboxInstallDir = toolbox.dir;
  st.ToolboxAllUsers = toolbox.allUsers;
  st.ToolboxInstalled = IsToolboxAutostart();
  st.HasAutoStart = isServiceDelayedAuto(kAgentServiceName);
  st.Installed = !st.InstallDir.empty() && !fromService;
  st.NeedsReconfigure = fromService;
  return st;
}

ServiceAgent detectAgentFromService() {
  auto path = ServiceBinaryPath();
  if (!path || path->empty()) return {};
  const std::string dir = platform::PathDir(*path);
  const std::string exe = platform::PathJoin(dir, kAgentExeName);
  if (!platform::FileExists(exe)) return {};
  return ServiceAgent{dir, ExeProductVersion(exe), true};
}

bool isServiceDelayedAuto(std::string_view serviceName) {
  auto key = platform::registry::Key::Open(HKEY_LOCAL_MACHINE, std::string(kServicesKey) + "\\" + std::string(serviceName),
                                 KEY_QUERY_VALUE);
  if (!key) return false;
  auto start = key->ReadDword("Start");
  return start && *start == SERVICE_AUTO_START;
}

bool IsToolboxAutostart() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    if (!readStringOrEmpty(root, kRunKey, kToolboxRunValue).empty()) return true;
  }
  return false;
}

ToolboxLocation readToolboxInstallDir() {
  std::string dir = readStringOrEmpty(HKEY_LOCAL_MACHINE, kToolboxUninstallKey, "InstallLocation");
  if (!dir.empty()) return {dir, true};
  dir = readStringOrEmpty(HKEY_CURRENT_USER, kToolboxUninstallKey, "InstallLocation");
  if (!dir.empty()) return {dir, false};
  return {};
}

Result<std::string> ServiceBinaryPath() {
  auto scm = platform::OpenServiceManager(SC_MANAGER_ALL_ACCESS);
  if (!scm) return std::unexpected(scm.error());
  auto svc = platform::OpenServiceByName(*scm, kAgentServiceName, SERVICE_ALL_ACCESS);
  if (!svc) return std::unexpected(svc.error());
  auto cfg = platform::QueryServiceConfig(*svc);
  if (!cfg) return std::unexpected(cfg.error());
  return parseServiceBinaryPath(cfg->binaryPath);
}

std::string parseServiceBinaryPath(std::string_view raw) {
  std::string_view s = platform::TrimSpace(raw);
  if (s.empty()) return std::string();
  if (s.front() == '"') {
    const size_t close = s.find('"', 1);
    if (close != std::string_view::npos) return platform::CleanPath(s.substr(1, close - 1));
    s.remove_prefix(1);
  }
  const size_t cut = s.find_first_of(" \t");
  if (cut != std::string_view::npos) s = s.substr(0, cut);
  return platform::CleanPath(s);
}

}  // namespace halvex::installer
