// Changing privilege across a process boundary, in both directions.
//
// Up: the program never elevates itself in place. It starts a copy of an executable through the
// consent prompt ("runas"), waits for it and takes its exit code; the parameters of the job
// travel in hand-off files. A helper's own failure arrives as its exit code (1), not as an
// error here.
//
// Down: an elevated process that must start the tray hub for the logged-on user starts it with
// the desktop shell's (unelevated) token. This file holds the token primitives; the decision and
// its log records live one layer up (installer::LaunchAsCurrentUser), because nothing in this
// package logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/handles.h"

namespace halvex::platform {

// Starts the running program's own executable elevated with the parameter text (passed to
// Windows unchanged; empty means none), hidden, in the executable's folder, and waits for it
// without a time limit. Returns its exit code. A declined consent prompt and a file that could
// not be started both give "elevation request rejected or cancelled".
Result<std::uint32_t> RunElevatedAndWait(std::string_view parameters);
// The same for the executable given (a staged copy of a newer Toolbox).
Result<std::uint32_t> RunElevatedExeAndWait(std::string_view exePath, std::string_view parameters);

// The command line of a de-elevated start: the executable and each argument, quoted by the
// standard Windows rules (a text without blank, tab or double quote stays as it is).
std::string buildCmdLine(std::string_view exePath, const std::vector<std::string>& args);

// Starts the executable directly, hidden, with CREATE_NO_WINDOW, not waited for.
// Failure: "launchDetached: <cause>".
Status launchDetached(std::string_view exePath, const std::vector<std::string>& args);

// The desktop shell's token (TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY). Fails with
// "GetShellWindow returned NULL" when no shell runs (a service session, Wine without a desktop).
Result<UniqueHandle> acquireShellToken();
// A primary token with all access duplicated from the shell's token.
Result<UniqueHandle> duplicatePrimaryToken(HANDLE shellToken);
// Enables the privilege on this process's own token when the token holds it; every failure is
// ignored (a token without the privilege simply stays as it is).
void enablePrivilegeIfPresent(std::string_view privilegeName);
// CreateProcessWithTokenW, then (as the fallback) CreateProcessAsUserW: the executable started
// with the token, CREATE_NO_WINDOW, no environment block or directory; both handles of the new
// process closed at once. Failures: "CreateProcessWithTokenW: <cause>",
// "CreateProcessAsUserW: <cause>".
Status createProcessWithToken(HANDLE token, std::string_view exePath, const std::vector<std::string>& args);
Status createProcessAsUser(HANDLE token, std::string_view exePath, const std::vector<std::string>& args);

}  // namespace halvex::platform
