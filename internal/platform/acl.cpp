#include "platform/acl.h"

#include <aclapi.h>

#include <array>
#include <mutex>
#include <span>
#include <string>

#include "platform/paths.h"
#include "platform/utf.h"

namespace halvex::platform {

namespace {

// The ACL functions return their Win32 code; the text names the call and the code stays
// reachable for callers (Error::Win32Code).
std::unexpected<Error> aclFail(std::string_view call, DWORD code) {
  return std::unexpected(
      Error::WithCode({Error::SystemCode::Domain::Win32, code}, fmt::format("{}: error {}", call, code)));
}

std::mutex g_writerMu;
DirAclWriter g_writer;  // empty: the system call

DWORD writeDirAcl(const std::wstring& path, SECURITY_INFORMATION info, PACL dacl) {
  DirAclWriter writer;
  {
    std::lock_guard lock(g_writerMu);
    writer = g_writer;
  }
  if (writer) return writer(path, info, dacl);
  return SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT, info, nullptr, nullptr, dacl,
                               nullptr);
}

struct WellKnownSid {
  BYTE bytes[SECURITY_MAX_SID_SIZE];
};

Result<WellKnownSid> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  WellKnownSid sid{};
  DWORD size = sizeof sid.bytes;
  if (!CreateWellKnownSid(type, nullptr, sid.bytes, &size)) return FailWin32("CreateWellKnownSid");
  return sid;
}

EXPLICIT_ACCESSW inheritedGrant(WellKnownSid& sid, DWORD rights, TRUSTEE_TYPE type) {
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = rights;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = type;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.bytes);
  return access;
}

Result<UniqueLocal> buildAcl(std::span<EXPLICIT_ACCESSW> entries, PACL existing) {
  PACL acl = nullptr;
  const DWORD setEntries = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), existing, &acl);
  UniqueLocal owner(acl);  // freed on every way out from here
  if (setEntries != ERROR_SUCCESS) return aclFail("SetEntriesInAcl", setEntries);
  if (acl == nullptr) return Fail("SetEntriesInAcl returned nil ACL");
  return owner;
}

Status applyAcl(const std::string& dir, const UniqueLocal& acl, SECURITY_INFORMATION protection) {
  auto wdir = ToUtf16(dir);
  if (!wdir) return std::unexpected(wdir.error());
  const DWORD setInfo = writeDirAcl(*wdir, DACL_SECURITY_INFORMATION | protection, static_cast<PACL>(acl.get()));
  if (setInfo != ERROR_SUCCESS) return aclFail("SetNamedSecurityInfo", setInfo);
  return {};
}

}  // namespace

void SetDirAclWriter(DirAclWriter writer) {
  std::lock_guard lock(g_writerMu);
  g_writer = std::move(writer);
}

Result<UniqueLocal> EveryoneMergedAcl(PACL existing) {
  auto everyone = wellKnownSid(WinWorldSid);
  if (!everyone) return std::unexpected(everyone.error());
  std::array<EXPLICIT_ACCESSW, 1> entries{
      inheritedGrant(*everyone, GENERIC_READ | GENERIC_EXECUTE, TRUSTEE_IS_WELL_KNOWN_GROUP)};
  return buildAcl(entries, existing);
}

Result<UniqueLocal> ProtectedDirAcl() {
  auto system = wellKnownSid(WinLocalSystemSid);
  if (!system) return std::unexpected(system.error());
  auto admins = wellKnownSid(WinBuiltinAdministratorsSid);
  if (!admins) return std::unexpected(admins.error());
  auto everyone = wellKnownSid(WinWorldSid);
  if (!everyone) return std::unexpected(everyone.error());
  std::array<EXPLICIT_ACCESSW, 3> entries{
      inheritedGrant(*system, GENERIC_ALL, TRUSTEE_IS_USER),
      inheritedGrant(*admins, GENERIC_ALL, TRUSTEE_IS_ALIAS),
      inheritedGrant(*everyone, GENERIC_READ | GENERIC_EXECUTE, TRUSTEE_IS_WELL_KNOWN_GROUP),
  };
  return buildAcl(entries, nullptr);
}

Status SetDirACLEveryone(std::string_view path) {
  const std::string dir = CleanPath(path);
  if (auto st = CreateDirectories(dir); !st) return st;

  // The list as it is, so the new entry joins the others instead of replacing them.
  auto wdir = ToUtf16(dir);
  if (!wdir) return std::unexpected(wdir.error());
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetNamedSecurityInfoW(wdir->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          &current, nullptr, &descriptor);
  UniqueLocal descriptorOwner(descriptor);  // `current` points into it
  if (got != ERROR_SUCCESS) return aclFail("GetNamedSecurityInfo", got);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) return FailWin32("GetSecurityDescriptorControl");

  auto acl = EveryoneMergedAcl(current);
  if (!acl) return std::unexpected(acl.error());
  return applyAcl(dir, *acl,
                  (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                : UNPROTECTED_DACL_SECURITY_INFORMATION);
}

Status SetDirACLProtected(std::string_view path) {
  auto acl = ProtectedDirAcl();
  if (!acl) return std::unexpected(acl.error());
  return applyAcl(CleanPath(path), *acl, PROTECTED_DACL_SECURITY_INFORMATION);
}

}  // namespace halvex::platform
