// Access rights of the Agent's install directory.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/handles.h"

namespace halvex::platform {

// Creates the directory (and any missing parents) and merges one inheritable entry into its
// access list that lets Everyone read and run what is inside. Every entry the list already has
// stays, and so does its protection: an inherited list keeps inheriting from the parent.
Status SetDirACLEveryone(std::string_view path);

// Replaces the directory's access list with a protected one (nothing inherited from the
// parent): SYSTEM and Administrators full control, Everyone read and execute, each inherited
// by subfolders and files. For a folder the Toolbox created itself outside Program Files, whose
// parent may hand every user the right to change it. The directory must exist.
Status SetDirACLProtected(std::string_view path);

// The two lists themselves (LocalAlloc memory holding an ACL), for the functions above and for
// tests that read them back.
// `existing` (may be null) with an inherited "Everyone: read & execute" entry merged in.
Result<UniqueLocal> EveryoneMergedAcl(PACL existing);
// SYSTEM and Administrators full control, Everyone read & execute, all inherited.
Result<UniqueLocal> ProtectedDirAcl();

// The one call that writes a folder's list: SetNamedSecurityInfoW(path, SE_FILE_OBJECT, info,
// no owner, no group, dacl, no system list), returning its error code. Wine keeps no access
// lists on files (it answers with lists made up from the Unix mode), so tests put a recorder
// in its place to read back what is written. An empty function puts the system call back.
using DirAclWriter = std::function<DWORD(const std::wstring& path, SECURITY_INFORMATION info, PACL dacl)>;
void SetDirAclWriter(DirAclWriter writer);

}  // namespace halvex::platform
