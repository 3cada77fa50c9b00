#include "support/acl_reader.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "platform/acl.h"
#include "platform/handles.h"
#include "platform/utf.h"

namespace halvex::test {

namespace {

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = platform::ToUtf8Lossy(text);
  LocalFree(text);
  return out;
}

std::uint32_t mapped(ACCESS_MASK mask) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  MapGenericMask(&mask, &mapping);
  return mask;
}

}  // namespace

std::vector<AceEntry> FolderAcl::of(std::string_view sid, bool explicitOnly) const {
  std::vector<AceEntry> out;
  for (const auto& e : entries) {
    if (e.sid == sid && (!explicitOnly || !e.inherited())) out.push_back(e);
  }
  return out;
}

bool FolderAcl::grants(std::string_view sid, std::uint32_t rights, bool explicitOnly) const {
  bool here = false;
  bool below = false;
  for (const auto& e : of(sid, explicitOnly)) {
    if (!e.allow || (e.mask & rights) != rights) continue;
    if ((e.flags & INHERIT_ONLY_ACE) == 0) here = true;
    if (e.passedOn()) below = true;
  }
  return here && below;
}

std::string FolderAcl::describe() const {
  std::string out = isProtected ? "protected:" : "inheriting:";
  for (const auto& e : entries) {
    char buf[96];
    snprintf(buf, sizeof buf, " %s%s/0x%08x/0x%02x", e.allow ? "" : "DENY ", e.sid.c_str(), e.mask, e.flags);
    out += buf;
  }
  return out;
}

FolderAcl ReadAcl(const ACL* dacl, bool isProtected) {
  FolderAcl acl;
  acl.isProtected = isProtected;
  if (dacl == nullptr) return acl;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &raw)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    // Both ACE layouts are the same: header, mask, SID.
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    AceEntry e;
    e.flags = header->AceFlags;
    e.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    e.mask = mapped(ace->Mask);
    e.sid = sidText(const_cast<DWORD*>(&ace->SidStart));
    acl.entries.push_back(e);
  }
  return acl;
}

std::vector<BYTE> MakeAcl(const std::vector<std::pair<std::string, std::uint32_t>>& explicitEntries,
                          const std::vector<std::pair<std::string, std::uint32_t>>& inheritedEntries) {
  std::vector<BYTE> buffer(4096);
  auto* acl = reinterpret_cast<ACL*>(buffer.data());
  EXPECT_TRUE(InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION));
  auto add = [&](const std::pair<std::string, std::uint32_t>& entry, DWORD flags) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(platform::ToUtf16Lossy(entry.first).c_str(), &sid)) << entry.first;
    EXPECT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, flags, entry.second, sid));
    LocalFree(sid);
  };
  for (const auto& e : explicitEntries) add(e, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  for (const auto& e : inheritedEntries) add(e, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERITED_ACE);
  return buffer;
}

DirAclRecorder::DirAclRecorder() {
  platform::SetDirAclWriter([this](const std::wstring& path, SECURITY_INFORMATION info, PACL dacl) -> DWORD {
    writes.push_back({platform::ToUtf8Lossy(path), info, ReadAcl(dacl, (info & PROTECTED_DACL_SECURITY_INFORMATION) != 0)});
    return ERROR_SUCCESS;
  });
}

DirAclRecorder::~DirAclRecorder() { platform::SetDirAclWriter(nullptr); }

}  // namespace halvex::test
