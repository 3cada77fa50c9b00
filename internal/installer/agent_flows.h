// The Agent maintenance flows besides install and repair: modify (start type and the Toolbox's
// Run value, then a restart), reconfigure (register an Agent known only as a service) and
// uninstall (service, firewall rules and uninstall entry go; the Agent's files stay). None of
// them rolls anything back, and none consults its context.
#pragma once

#include <chrono>
#include <string>

#include "installer/options.h"
#include "installer/progress.h"
#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::installer {

// After stopping the service, modify and uninstall pause so the service manager and the Agent
// release the executable before the next step. The default is the product's; tests pass less.
struct AgentFlowPauses {
  std::chrono::milliseconds afterStop{2000};
};

// Reads InstallDir, AutoStart, ToolboxMode and AllUsers of the options.
Status runModify(const Context& ctx, ProgressQueue& progress, Options opts);
Status runModifyWith(const Context& ctx, ProgressQueue& progress, Options opts, const AgentFlowPauses& pauses);

// requestedInstallDir may be empty; the service's own directory decides otherwise.
Status runAgentReconfigure(const Context& ctx, std::string requestedInstallDir, ProgressQueue& progress);

Status runUninstall(const Context& ctx, std::string installDir, ProgressQueue& progress);
Status runUninstallWith(const Context& ctx, std::string installDir, ProgressQueue& progress,
                        const AgentFlowPauses& pauses);

}  // namespace halvex::installer
