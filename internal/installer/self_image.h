// The running program's own executable, held open by an elevated helper that will copy it into
// a protected folder (the all-users setup and repair, the Toolbox copy placed in the Agent's
// folder, the update stages).
//
// The consent prompt names a file; between the prompt and the copy an unprivileged process could
// replace or rename that file, and the helper would then install the replacement with
// administrator rights. So the helper pins its image first thing: a handle on its own
// executable opened without write or delete sharing, held until the process ends. While it is
// held nobody can write, rename or delete the file, and the copy is made from that handle.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace halvex::installer {

// Opens the running executable for reading, sharing read access only, and keeps the handle for
// the rest of the process. A second call keeps the first handle.
Status PinRunningExecutable();
// True once PinRunningExecutable succeeded in this process.
bool RunningExecutablePinned();

// Copies the running executable to destination (copyFile's rules and error texts): from the
// pinned handle when there is one, else from sourcePath (the executable's path as the caller
// located it).
Status copyRunningExecutable(std::string_view sourcePath, std::string_view destination);

}  // namespace halvex::installer
