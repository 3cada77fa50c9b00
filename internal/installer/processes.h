// Finding and ending processes by executable image name ("HalvexAgent.exe"), compared with
// each running process's image name ignoring letter case, never with a path.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::installer {

// Whether at least one process runs with that image name. A failed snapshot counts as none.
bool isProcessRunning(std::string_view imageName);

// Forcibly ends every process with that image name (taskkill /IM name /F). Fails with the
// tool's output when it reports failure, which it also does when no such process runs.
// taskkill is bound to ctx: it is killed when the context ends.
Status killProcessByName(const Context& ctx, std::string_view imageName);

// Forcibly ends every process with that image name except the current process and the
// listed ids (ids of 0 or below are ignored). Failures are logged at debug level only.
// Callers wait a little themselves before touching the executable's file.
void KillOtherProcessesByNameExcept(const Context& ctx, std::string_view imageName,
                                    const std::vector<std::int64_t>& excludePIDs);

}  // namespace halvex::installer
