#include "support/agent_machine.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "installer/detect.h"
#include "platform/handles.h"
#include "platform/hidden_cmd.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex::test {

void RemoveAgentFromMachine() {
  platform::UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  platform::UniqueScHandle svc(OpenServiceW(scm.get(), L"HalvexAgent", SERVICE_ALL_ACCESS));
  if (svc) {
    SERVICE_STATUS st;
    ControlService(svc.get(), SERVICE_CONTROL_STOP, &st);
    for (int i = 0; i < 100 && QueryServiceStatus(svc.get(), &st) && st.dwCurrentState != SERVICE_STOPPED; ++i) {
      Sleep(100);
    }
    DeleteService(svc.get());
  }
  (void)platform::registry::DeleteTree(HKEY_LOCAL_MACHINE, installer::kAgentUninstallKey);
  DeleteFileW(platform::ToUtf16Lossy(ServersDir() + "\\agent-status.json").c_str());
}

void WriteStandInSettings(const std::string& dir, const std::string& misbehave) {
  CreateDirectoryW(platform::ToUtf16Lossy(dir).c_str(), nullptr);
  WriteTextFile(dir + "\\standin.ini",
                "status_file=" + ServersDir() + "\\agent-status.json\nmisbehave=" + misbehave + "\n");
}

void RegisterStandInService(const std::string& dir) {
  WriteStandInSettings(dir);
  CopyFileOrFail(FixturePath("stand_in_agent.exe"), dir + "\\HalvexAgent.exe");
  ASSERT_EQ(RunStandIn(dir, "--mode=install"), 0u);
}

std::uint32_t RunStandIn(const std::string& dir, const std::string& arg) {
  auto out = platform::RunHidden(platform::HiddenCmd(dir + "\\HalvexAgent.exe", {arg}));
  EXPECT_TRUE(out) << out.error().Message();
  return out ? out->exitCode : 255u;
}

namespace {

platform::UniqueScHandle openAgentService(DWORD access) {
  platform::UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return platform::UniqueScHandle();
  return platform::UniqueScHandle(OpenServiceW(scm.get(), L"HalvexAgent", access));
}

}  // namespace

bool AgentServiceExists() { return static_cast<bool>(openAgentService(SERVICE_QUERY_STATUS)); }

std::optional<DWORD> AgentServiceState() {
  auto svc = openAgentService(SERVICE_QUERY_STATUS);
  SERVICE_STATUS st{};
  if (!svc || !QueryServiceStatus(svc.get(), &st)) return std::nullopt;
  return st.dwCurrentState;
}

bool WaitForAgentServiceState(DWORD state, int limitMs) {
  for (int waited = 0;; waited += 100) {
    if (AgentServiceState() == state) return true;
    if (waited >= limitMs) return false;
    Sleep(100);
  }
}

bool WaitForAgentServiceGone(int limitMs) {
  for (int waited = 0;; waited += 100) {
    if (!AgentServiceExists()) return true;
    if (waited >= limitMs) return false;
    Sleep(100);
  }
}

std::optional<std::uint32_t> AgentServiceStartValue() {
  auto key = platform::registry::Key::Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\HalvexAgent");
  if (!key) return std::nullopt;
  auto start = key->ReadDword("Start");
  if (!start) return std::nullopt;
  return *start;
}

std::optional<bool> AgentServiceDelayedStart() {
  auto svc = openAgentService(SERVICE_QUERY_CONFIG);
  if (!svc) return std::nullopt;
  std::vector<BYTE> buf(256);
  DWORD needed = 0;
  if (!QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, buf.data(),
                            static_cast<DWORD>(buf.size()), &needed)) {
    return std::nullopt;
  }
  return reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(buf.data())->fDelayedAutostart != FALSE;
}

}  // namespace halvex::test
