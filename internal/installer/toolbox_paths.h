// Where things are installed, path comparison, and the safe file copy used when an executable
// is put in place (the Agent from a pre-downloaded file, the Toolbox itself).
#pragma once

#include <windows.h>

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
// The Start Menu shortcut "Halvex Toolbox.lnk": under %ProgramData% (all users) or %AppData%
// (per user), in Microsoft\Windows\Start Menu\Programs.
std::string startMenuShortcutPath(bool allUsers);

// Copies source over destination through "<dest>.tmp"; a destination in use is moved aside
// to "<dest>.old" first.
Status copyFile(std::string_view source, std::string_view destination);
// The same from a file already open for reading (from its start, whatever the handle's position).
Status copyFileFrom(HANDLE source, std::string_view destination);

// The path with links resolved (the final path of an existing file or folder), cleaned; empty
// when it cannot be resolved (it does not exist, or cannot be opened).
std::string resolveLinks(std::string_view path);
// Links resolved (the path itself when that fails), then cleaned; empty stays empty.
std::string CanonicalPath(std::string_view path);
// Both non-empty and naming the same file once links are resolved, ignoring letter case.
bool PathsEqual(std::string_view a, std::string_view b);
// Lexical: both cleaned (trailing separator dropped) and compared ignoring letter case; false
// when a is empty.
bool pathsEqual(std::string_view a, std::string_view b);

}  // namespace halvex::installer
