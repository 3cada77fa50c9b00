#include "platform/acl.h"

#include <windows.h>
#include <aclapi.h>

#include <string>

#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/utf.h"

namespace halvex::platform {


Status SetDirACLEveryone(std::string_view path) {
  const std::string dir = CleanPath(path);
  if (auto st = CreateDirectories(dir); !st) return st;

  BYTE sidBuffer[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sidBuffer;
  if (!CreateWellKnownSid(WinWorldSid, nullptr, sidBuffer, &sidSize)) return FailWin32("CreateWellKnownSid");

  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_READ | GENERIC_EXECUTE;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sidBuffer);

  PACL acl = nullptr;
  const DWORD setEntries = SetEntriesInAclW(1, &access, nullptr, &acl);
  UniqueLocal aclOwner(acl);  // freed on every way out from here
  if (setEntries != ERROR_SUCCESS) {
    return std::unexpected(Error::WithCode({Error::SystemCode::Domain::Win32, setEntries},
                                           fmt::format("SetEntriesInAcl: error {}", setEntries)));
  }
  if (acl == nullptr) return Fail("SetEntriesInAcl returned nil ACL");

  auto wdir = ToUtf16(dir);
  if (!wdir) return std::unexpected(wdir.error());
  const DWORD setInfo = SetNamedSecurityInfoW(wdir->data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, acl, nullptr);
  if (setInfo != ERROR_SUCCESS) {
    return std::unexpected(Error::WithCode({Error::SystemCode::Domain::Win32, setInfo},
                                           fmt::format("SetNamedSecurityInfo: error {}", setInfo)));
  }
  return {};
}

}  // namespace halvex::platform
