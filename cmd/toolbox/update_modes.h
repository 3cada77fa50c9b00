// The Toolbox's own update modes: applying a downloaded update, the "/UPDATE" command and the
// check for a newer package started by double-click.
//
//   "/APPLY_TOOLBOX_UPDATE"      started hidden by the page from the staged executable; elevates
//                                itself into "/APPLY_TOOLBOX_UPDATE_ALL" for an all-users install
//   "/UPDATE"                    run from a newer package: updates the installed Toolbox from it;
//                                elevates itself into "/UPDATE_ALL" for an all-users install
//   (no switch)                  a newer package started by double-click updates, an older or
//                                equal one says so in a box
//
// Exit codes: 0 updated or nothing to do, 1 the update failed, 2 no pending update file (apply)
// or no installed Toolbox (/UPDATE), 6 elevation refused or failed, any other code passed
// through from the elevated stage. The apply modes leave the update result file on every path
// except that pass-through (the elevated stage wrote it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "installer/toolbox_update.h"
#include "platform/error.h"

namespace halvex::cmd {

inline constexpr int kUpdateExitOK = 0;
inline constexpr int kUpdateExitFailed = 1;
inline constexpr int kUpdateExitMissing = 2;
inline constexpr int kUpdateExitElevation = 6;

// Everything the update modes reach outside the update itself. The program uses Native(); tests
// replace the boxes and console lines (a modal box must never wait in a test), the elevation
// question (a process under Wine is always elevated) and the executable's path (a test
// executable stands in for a package).
struct UpdateModeSystem {
  std::function<bool()> isElevated;
  std::function<Result<std::string>()> executablePath;
  std::function<Result<std::uint32_t>(std::string_view exe, std::string_view parameters)> runElevated;
  // A line for the console (stdout), or an error (stderr, and a box when no console shows it).
  std::function<void(std::string_view text, bool isError)> cliMessage;
  // The information box of the double-click check ("Halvex Toolbox", information icon).
  std::function<void(std::string_view caption, std::string_view text)> infoBox;
  // Shows the small setup window with the message; the returned function closes it.
  std::function<std::function<void()>(std::string_view message)> showProgress;
  // Adjusts what ApplyToolboxUpdate is given (tests shorten its waits); nothing in the program.
  std::function<void(installer::ToolboxUpdateParams&)> tuneApply;

  static UpdateModeSystem Native();
};

int runApplyToolboxUpdate(bool allUsers, std::int64_t parentPID, std::int64_t excludePID);
int runApplyToolboxUpdateWith(const UpdateModeSystem& sys, bool allUsers, std::int64_t parentPID,
                              std::int64_t excludePID);

int runLocalToolboxUpdate(std::int64_t excludedPID, bool attachConsole);
int runLocalToolboxUpdateWith(const UpdateModeSystem& sys, std::int64_t excludedPID, bool attachConsole);

// True when it took over; the caller then ends the process with *exitCode.
bool tryRunPortableToolboxUpdate(int* exitCode);
bool tryRunPortableToolboxUpdateWith(const UpdateModeSystem& sys, int* exitCode);

}  // namespace halvex::cmd
