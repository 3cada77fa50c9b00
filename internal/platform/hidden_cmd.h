// Child processes without a visible window (PowerShell, netsh, taskkill, the Agent executable).
//
//   auto out = RunHidden(HiddenCmd("taskkill.exe", {"/F", "/IM", "HalvexAgent.exe"}));
//   if (!out) ...            // could not start (or was cancelled): an error
//   out->exitCode, out->combined
//
// A command bound to a cancellation context (HiddenCmdContext) is killed when the context ends,
// and RunHidden then reports the context's error (or, when asked, what it printed until then). The child's standard input is NUL and the
// only handles it inherits are its standard ones.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::platform {

// Creation attributes of a hidden child: STARTF_USESHOWWINDOW with SW_HIDE, CREATE_NO_WINDOW.
struct ProcessAttributes {
  DWORD startupFlags = 0;   // STARTUPINFO.dwFlags
  WORD showWindow = 0;      // STARTUPINFO.wShowWindow
  DWORD creationFlags = 0;  // CreateProcessW flags
};
ProcessAttributes HiddenCmdAttr();

enum class OutputCapture {
  Combined,  // stdout and stderr into one text, in the order written
  Separate,  // stdout and stderr apart
  None,      // not captured (inherits nothing)
};

// A description of a child process; nothing runs until RunHidden.
struct HiddenCommand {
  // A path, or a bare name ("taskkill.exe", "powershell") looked up in the folders of PATH
  // only: never in this executable's folder or the current directory, where a download
  // folder could hold a planted program of the same name. ".exe" is tried for a name
  // without an extension.
  std::string program;
  std::vector<std::string> args;    // quoted by the standard Windows rules when run
  std::optional<Context> context;   // kills the child when it ends
  OutputCapture capture = OutputCapture::Combined;
  ProcessAttributes attributes = HiddenCmdAttr();
  std::string workingDir;           // empty: the current directory
  // A child killed because the context ended is normally reported as the context's error.
  // Set, RunHidden instead returns what the child printed up to then, with `killed` set.
  bool keepOutputWhenKilled = false;
};
HiddenCommand HiddenCmd(std::string program, std::vector<std::string> args);
HiddenCommand HiddenCmdContext(const Context& ctx, std::string program, std::vector<std::string> args);

struct CommandOutput {
  std::uint32_t exitCode = 0;
  std::string combined;   // with OutputCapture::Combined
  std::string stdoutText; // with OutputCapture::Separate
  std::string stderrText; // with OutputCapture::Separate
  // The context's error when the child was killed (only with keepOutputWhenKilled); the exit
  // code is then the one the kill gave it.
  std::optional<Error> killed;
};

// Starts the command, waits for it and returns its exit code and output. A non-zero exit code
// is not an error here; failing to start, or the context ending first, is.
Result<CommandOutput> RunHidden(const HiddenCommand& cmd);

// Starts the command and leaves it running on its own: nothing is captured or waited for, the
// context is not consulted (capture and context are ignored) and both process handles are
// released at once. Returns the child's process id.
Result<std::uint32_t> StartHidden(const HiddenCommand& cmd);

// The command line CreateProcessW gets: program and arguments quoted by the rules that
// CommandLineToArgvW and the C runtime undo.
std::wstring BuildCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace halvex::platform
