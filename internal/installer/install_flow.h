// The Agent install flow, behind Run and RunRepair: executable in place and verified,
// configuration, firewall, service installed and started, Agent initialised and answering,
// uninstall entry written; the final event carries the Agent's initial root password.
// Once the service exists, a later failure removes it again before the error is returned.
// Before the new executable is in place, a failure leaves the old one (and its running
// service) as they were.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "installer/options.h"
#include "installer/probes.h"
#include "installer/progress.h"
#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::installer {

// Time limits of the flow's waits; the defaults are the product's, tests pass shorter ones.
struct InstallLimits {
  std::chrono::milliseconds serviceRunning{30'000};
  ProbeLimits rootTxt{};
  ProbeLimits http{};
};

// Where the new executable is fetched (or copied) to and verified before it takes the name
// HalvexAgent.exe: "HalvexAgent.exe.new" in the install folder.
std::string AgentSideFilePath(std::string_view installDir);

Status runInstall(const Context& ctx, ProgressQueue& progress, Options opts);
Status runInstallWith(const Context& ctx, ProgressQueue& progress, Options opts, const InstallLimits& limits);

}  // namespace halvex::installer
