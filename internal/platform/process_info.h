// Questions about processes: is one still alive, is this one elevated.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

#include <cstdint>

namespace halvex::platform {

// True while a process with this id is running. Ids of 0 or below are never a process and
// are answered without asking the system (0 would otherwise name the idle process).
bool ProcessExists(std::int64_t pid);

// True when the current process runs with an elevated token (always so under Wine).
bool IsElevated();

// Full path of the running executable (GetModuleFileNameW, any length).
Result<std::string> CurrentExecutablePath();

// Starts a desktop program with no arguments, in its own folder, and leaves it running: nothing
// is waited for and the process handles are released at once.
Status StartProgram(std::string_view exePath);

}  // namespace halvex::platform
