#include "installer/toolbox_flows.h"

namespace halvex::installer {

// Not built yet: each flow fails visibly rather than report a change that never happened.
Status runToolboxSetup(const Context&, std::string, ProgressQueue&, Options) {
  return Fail("toolbox setup is not available in this build");
}

Status runToolboxRepair(const Context&, std::string, std::string, bool, ProgressQueue&) {
  return Fail("toolbox repair is not available in this build");
}

Status runToolboxUninstall(const Context&, std::string, ProgressQueue&) {
  return Fail("toolbox uninstall is not available in this build");
}

}  // namespace halvex::installer
