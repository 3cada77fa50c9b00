// Small files that carry data between one user's processes when one side may be elevated (the
// hand-off files in the temporary directory).
//
// Written whole under a fresh temporary name and renamed into place, so a reader never sees half
// a file and a link planted under the final name is replaced, never followed. The file's access
// list is protected and names only the current user, the Administrators group and SYSTEM.
//
// Read from a handle opened on the name itself (links are not followed) that nobody else may
// write, rename or delete while it is open. A name that is a link or reparse point, or a file
// that has more than one name (a hard link), is refused unread: an unprivileged process must not
// be able to point an elevated reader at a file of its choosing.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace halvex::platform {

// Creates or replaces the file with the content.
Status WritePrivateFile(std::string_view path, std::string_view content);

enum class AfterRead { Keep, Delete };
// The whole content. A missing file is an error of kind NotFound. With AfterRead::Delete the
// file is deleted through the same handle once read (a failed deletion is not an error).
Result<std::string> ReadPrivateFile(std::string_view path, AfterRead after);

// The access list given to the files, in SDDL: "D:P(A;;FA;;;<user SID>)(A;;FA;;;BA)(A;;FA;;;SY)".
Result<std::string> PrivateFileSDDL();

}  // namespace halvex::platform
