#include "cmd/toolbox/helper_modes.h"

#include <string>

#include "cmd/toolbox/unavailable.h"

namespace halvex::cmd {

int runToolboxSetupAll() { return ReportUnavailableMode("The Toolbox setup helper (/TOOLBOX_SETUP_ALL)"); }

int runToolboxRepairAll() { return ReportUnavailableMode("The Toolbox repair helper (/TOOLBOX_REPAIR_ALL)"); }

int runToolboxUninstallAll() {
  return ReportUnavailableMode("The Toolbox uninstall helper (/TOOLBOX_UNINSTALL_ALL)");
}

int runAgentOpAll(std::string_view op) {
  return ReportUnavailableMode("The Agent " + std::string(op) + " helper");
}

int confirmAndUninstallToolbox() { return ReportUnavailableMode("Toolbox removal (/UNINSTALL_TOOLBOX)"); }

}  // namespace halvex::cmd
