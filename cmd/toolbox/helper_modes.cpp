#include "cmd/toolbox/helper_modes.h"

#include <string>

#include "platform/console.h"

namespace halvex::cmd {

int runToolboxSetupAll() { return platform::ReportUnavailableMode("The Toolbox setup helper (/TOOLBOX_SETUP_ALL)"); }

int runToolboxRepairAll() { return platform::ReportUnavailableMode("The Toolbox repair helper (/TOOLBOX_REPAIR_ALL)"); }

int runToolboxUninstallAll() {
  return platform::ReportUnavailableMode("The Toolbox uninstall helper (/TOOLBOX_UNINSTALL_ALL)");
}

int runAgentOpAll(std::string_view op) {
  return platform::ReportUnavailableMode("The Agent " + std::string(op) + " helper");
}

int confirmAndUninstallToolbox() { return platform::ReportUnavailableMode("Toolbox removal (/UNINSTALL_TOOLBOX)"); }

}  // namespace halvex::cmd
