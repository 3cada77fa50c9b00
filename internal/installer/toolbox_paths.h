// Where things are installed, path comparison, and the safe file copy used when an executable
// is put in place (the Agent from a pre-downloaded file, the Toolbox itself).
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace halvex::installer {

inline constexpr std::string_view kToolboxExeName = "HalvexToolbox.exe";

// %ProgramFiles%\Tessor Software GmbH\Halvex\Toolbox (all users) or
// %LOCALAPPDATA%\Tessor Software GmbH\Halvex\Toolbox (per user). Environment read at each call.
std::string ToolboxInstallDir(bool allUsers);
// %LOCALAPPDATA%\Tessor Software GmbH\Halvex\Toolbox\update
std::string ToolboxUpdateDir();
// %ProgramFiles%\Tessor Software GmbH\Halvex\Agent
std::string DefaultInstallDir();

// Copies source over destination through "<dest>.tmp"; a destination in use is moved aside
// to "<dest>.old" first.
Status copyFile(std::string_view source, std::string_view destination);

std::string CanonicalPath(std::string_view path);
bool PathsEqual(std::string_view a, std::string_view b);
bool pathsEqual(std::string_view a, std::string_view b);

}  // namespace halvex::installer
