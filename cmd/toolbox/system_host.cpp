// The real mode host: each entry point forwards to its home module.
#include "app/run.h"
#include "cmd/toolbox/dispatch.h"
#include "cmd/toolbox/helper_modes.h"
#include "cmd/toolbox/silent.h"
#include "cmd/toolbox/single_instance.h"
#include "cmd/toolbox/unavailable.h"
#include "cmd/toolbox/update_modes.h"
#include "version.h"

#include <string>

namespace halvex::cmd {

int SystemModeHost::runToolboxSetupAll() { return cmd::runToolboxSetupAll(); }
int SystemModeHost::runToolboxRepairAll() { return cmd::runToolboxRepairAll(); }
int SystemModeHost::runToolboxUninstallAll() { return cmd::runToolboxUninstallAll(); }
int SystemModeHost::runAgentOpAll(std::string_view op) { return cmd::runAgentOpAll(op); }
int SystemModeHost::confirmAndUninstallToolbox() { return cmd::confirmAndUninstallToolbox(); }
int SystemModeHost::runSilent(const flags& f) { return cmd::runSilent(f); }
int SystemModeHost::runApp(std::string_view version, std::string_view windowMode) {
  app::Run(version, windowMode);
  return 0;
}
int SystemModeHost::runToolbox(std::string_view version, bool openAtStart) {
  app::RunToolbox(version, openAtStart);
  return 0;
}
// The Toolbox maintenance window is the installer window in its "repair-toolbox" mode.
int SystemModeHost::runToolboxRepairGUI() { return runApp(HALVEX_VERSION_TEXT, "repair-toolbox"); }
int SystemModeHost::runApplyToolboxUpdate(bool allUsers, std::int64_t parentPID, std::int64_t excludePID) {
  return cmd::runApplyToolboxUpdate(allUsers, parentPID, excludePID);
}
int SystemModeHost::runLocalToolboxUpdate(std::int64_t parentPID, bool consoleReporting) {
  return cmd::runLocalToolboxUpdate(parentPID, consoleReporting);
}
std::optional<int> SystemModeHost::tryRunPortableToolboxUpdate() {
  int code = 0;
  if (cmd::tryRunPortableToolboxUpdate(&code)) return code;
  return std::nullopt;
}
bool SystemModeHost::findAndNotifyTray(std::string_view windowClass, unsigned message) {
  return FindAndNotifyTray(windowClass, message);
}
MutexLease SystemModeHost::tryAcquireMutex(std::string_view name) { return TryAcquireMutex(name); }
installer::InstallState SystemModeHost::detectInstall() { return installer::DetectInstall(); }

}  // namespace halvex::cmd
