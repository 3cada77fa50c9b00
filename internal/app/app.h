// The window run modes: the installer window and the tray hub.
#pragma once

#include <string_view>

namespace halvex::app {

// Opens the installer window in the given mode ("install", "repair", "uninstall",
// "agent-install", "repair-toolbox") and returns when it closes.
int Run(std::string_view version, std::string_view windowMode);

// Runs the tray hub until it is quit; openAtStart shows the hub window at once.
int RunToolbox(std::string_view version, bool openAtStart);

}  // namespace halvex::app
