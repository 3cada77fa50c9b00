// Starting a program for the logged-on user from a process that may be elevated: the tray hub
// after an elevated install or update must run with the user's normal rights, never elevated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace halvex::installer {

// Not elevated: starts the program directly, nothing else. Elevated: starts it with the desktop
// shell's token, through CreateProcessWithTokenW and, when that fails, CreateProcessAsUserW;
// when both fail nothing is started and the error is
// "de-elevate failed (refusing elevated tray launch): <cause>".
Status LaunchAsCurrentUser(std::string_view exePath, const std::vector<std::string>& args);

// LaunchAsCurrentUser with the question "is this process elevated?" answered by the caller.
// The one use besides LaunchAsCurrentUser is a test that shows the unelevated path, which a
// process under Wine (always elevated) cannot otherwise reach.
Status launchAsCurrentUser(bool elevated, std::string_view exePath, const std::vector<std::string>& args);

}  // namespace halvex::installer
