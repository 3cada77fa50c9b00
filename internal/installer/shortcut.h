// The Toolbox's Start Menu shortcut "Halvex Toolbox.lnk", written through the shell's
// "WScript.Shell" automation object and removed by deleting the file.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace halvex::installer {

// Writes the shortcut for the chosen scope (startMenuShortcutPath): target the executable,
// working directory its folder, description "Halvex Toolbox", icon the executable's first.
// COM is initialised (apartment-threaded) and released within the call.
Status CreateToolboxStartMenuShortcut(std::string_view exePath, bool allUsers);
// Deletes the all-users and then the per-user shortcut; outcomes are ignored.
void DeleteToolboxStartMenuShortcut();

}  // namespace halvex::installer
