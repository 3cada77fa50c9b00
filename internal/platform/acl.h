// Access rights of the Agent's install directory.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace halvex::platform {

// Creates the directory (and any missing parents) and adds one inheritable entry to its
// access list that lets Everyone read and run what is inside. The entries inherited from
// the parent stay in force: the list is not marked protected.
Status SetDirACLEveryone(std::string_view path);

}  // namespace halvex::platform
