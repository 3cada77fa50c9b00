#include "support/agent_machine.h"

#include <windows.h>

#include "installer/detect.h"
#include "platform/handles.h"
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

}  // namespace halvex::test
