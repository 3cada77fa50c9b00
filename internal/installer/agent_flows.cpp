#include "installer/agent_flows.h"

namespace halvex::installer {

// Not built yet: each flow fails visibly rather than report a change that never happened.
Status runModify(const Context&, ProgressQueue&, Options) {
  return Fail("agent modify is not available in this build");
}

Status runAgentReconfigure(const Context&, std::string, ProgressQueue&) {
  return Fail("agent reconfigure is not available in this build");
}

Status runUninstall(const Context&, std::string, ProgressQueue&) {
  return Fail("agent uninstall is not available in this build");
}

}  // namespace halvex::installer
