// The Agent's install folder: which folders may hold a service that runs as SYSTEM, and the
// access list the folder gets.
//
// The folder's text is settled once, before anything is recorded: absolute (a relative /DIR=
// would otherwise be resolved against whatever folder a later repair runs from) and cleaned.
// Refused, before anything changes:
//   - a folder holding '%': the service manager expands the program path it registers;
//   - the root of a drive or share, the Windows folder or anything below it, and the Program
//     Files and ProgramData folders themselves: their access lists belong to Windows, and the
//     Agent's folder gets entries of its own.
//
// The access list: a folder that already existed keeps its list, with an inherited
// "Everyone: read & execute" entry merged in. A folder the Toolbox creates outside Program
// Files gets a protected list of its own (SYSTEM and Administrators full control, Everyone read
// & execute, all inherited), so the rights a parent such as C:\ hands down ("Authenticated
// Users: Modify") never reach the executable of a service that runs as SYSTEM. Inside Program
// Files the folder inherits that folder's protection and gets the Everyone entry merged in.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace halvex::installer {

// The folder as it will be used and recorded, or the reason it is refused.
Result<std::string> CheckAgentInstallDir(std::string_view dir);

// Creates the folder (and missing parents) and sets its access list as described above. A
// folder that cannot be created is an error ("create install dir: …"); a list that cannot be
// set is only logged as the warning "failed to set directory ACL".
Status PrepareAgentInstallDir(const std::string& dir);

}  // namespace halvex::installer
