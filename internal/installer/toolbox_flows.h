// The Toolbox's own setup, repair and uninstall flows: the running executable copied into its
// install folder (per user or for all users), the logon Run value, the Add/Remove Programs
// entry and the Start Menu shortcut; and their removal, the folder itself being handed to a
// delayed PowerShell command because a running Toolbox cannot delete it. The flows ignore
// their context.
#pragma once

#include <string>
#include <string_view>

#include "installer/options.h"
#include "installer/progress.h"
#include "platform/cancel.h"
#include "platform/error.h"
#include "platform/hidden_cmd.h"

namespace halvex::installer {

// Reads AllUsers, CreateStartMenu and ExcludePIDs; version is the Toolbox's own version text.
Status runToolboxSetup(const Context& ctx, std::string version, ProgressQueue& progress, Options opts);
Status runToolboxRepair(const Context& ctx, std::string installDir, std::string version, bool allUsers,
                        ProgressQueue& progress);
// Never fails.
Status runToolboxUninstall(const Context& ctx, std::string installDir, ProgressQueue& progress);

// The hidden PowerShell command that waits two seconds (for the calling Toolbox to exit) and
// then removes the folder; what it cannot delete stays silently.
platform::HiddenCommand directoryRemovalCommand(std::string_view dir);
// Starts that command and does not wait for it; a start failure is logged as a warning.
void scheduleDirectoryRemoval(std::string_view dir);

}  // namespace halvex::installer
