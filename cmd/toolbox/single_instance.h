// One installer window and one hub per logon session, and the hand-over of a plain second
// start to a hub that already runs.
#pragma once

#include <string_view>

#include "cmd/toolbox/dispatch.h"

namespace halvex::cmd {

// Creates the named mutex initially owned. Any failure, or a name that already exists,
// means "not taken": another process holds the role. The names carry no namespace prefix,
// so they are private to the logon session.
MutexLease TryAcquireMutex(std::string_view name);

// Finds a window of the class (message-only windows included) and posts the message to it.
// False when none is found; every failure counts as "no hub".
bool FindAndNotifyTray(std::string_view windowClass, unsigned message);

}  // namespace halvex::cmd
