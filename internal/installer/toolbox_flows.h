// The Toolbox's own setup, repair and uninstall flows.
#pragma once

#include <string>

#include "installer/options.h"
#include "installer/progress.h"
#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::installer {

// Reads AllUsers, CreateStartMenu and ExcludePIDs; version is the Toolbox's own version text.
Status runToolboxSetup(const Context& ctx, std::string version, ProgressQueue& progress, Options opts);
Status runToolboxRepair(const Context& ctx, std::string installDir, std::string version, bool allUsers,
                        ProgressQueue& progress);
Status runToolboxUninstall(const Context& ctx, std::string installDir, ProgressQueue& progress);

}  // namespace halvex::installer
