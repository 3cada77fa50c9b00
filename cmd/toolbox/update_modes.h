// The Toolbox's own update modes: applying a downloaded update, the "/UPDATE" command and the
// check for a newer package started by double-click.
#pragma once

#include <cstdint>

namespace halvex::cmd {

int runApplyToolboxUpdate(bool allUsers, std::int64_t parentPID, std::int64_t excludePID);
int runLocalToolboxUpdate(std::int64_t parentPID, bool consoleReporting);
// True when it took over (the update ran and the process is to end).
bool tryRunPortableToolboxUpdate();

}  // namespace halvex::cmd
