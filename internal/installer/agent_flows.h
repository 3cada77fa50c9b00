// The Agent modify, reconfigure and uninstall flows.
#pragma once

#include <string>

#include "installer/options.h"
#include "installer/progress.h"
#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::installer {

Status runModify(const Context& ctx, ProgressQueue& progress, Options opts);
Status runAgentReconfigure(const Context& ctx, std::string requestedInstallDir, ProgressQueue& progress);
Status runUninstall(const Context& ctx, std::string installDir, ProgressQueue& progress);

}  // namespace halvex::installer
