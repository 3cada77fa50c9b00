// The Agent install flow, behind Run and RunRepair.
#pragma once

#include "installer/options.h"
#include "installer/progress.h"
#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::installer {

Status runInstall(const Context& ctx, ProgressQueue& progress, Options opts);

}  // namespace halvex::installer
