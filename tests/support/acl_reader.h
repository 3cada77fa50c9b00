// Reads access lists back, for tests of what the Toolbox sets on install folders.
#pragma once

#include <windows.h>

#include <cstdint>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::test {

struct AceEntry {
  std::string sid;          // "S-1-1-0"
  bool allow = true;        // access-allowed (else access-denied)
  std::uint32_t mask = 0;   // generic rights mapped to the file rights they stand for
  std::uint8_t flags = 0;   // OBJECT_INHERIT_ACE, CONTAINER_INHERIT_ACE, INHERIT_ONLY_ACE, INHERITED_ACE …

  bool inherited() const { return (flags & INHERITED_ACE) != 0; }
  bool passedOn() const { return (flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) == (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE); }
};

struct FolderAcl {
  bool isProtected = false; // SE_DACL_PROTECTED: nothing inherited from the parent
  std::vector<AceEntry> entries;

  // Entries for the SID (explicit ones only when explicitOnly).
  std::vector<AceEntry> of(std::string_view sid, bool explicitOnly = false) const;
  // The SID is allowed at least these rights on the folder itself and passes them to subfolders
  // and files, through its explicit entries (or inherited ones when explicitOnly is false).
  bool grants(std::string_view sid, std::uint32_t rights, bool explicitOnly = true) const;
  std::string describe() const;
};

// The entries of a list in memory.
FolderAcl ReadAcl(const ACL* acl, bool isProtected);
// An explicit list from (SID text, rights) pairs, each inherited by subfolders and files, plus
// the entries given as inherited from a parent. The bytes hold an ACL.
std::vector<BYTE> MakeAcl(const std::vector<std::pair<std::string, std::uint32_t>>& explicitEntries,
                          const std::vector<std::pair<std::string, std::uint32_t>>& inheritedEntries = {});

// Records every folder list the product writes instead of writing it: Wine keeps no access
// lists on files, so this is where tests read them back. Removed again when it goes.
class DirAclRecorder {
 public:
  struct Write {
    std::string path;
    SECURITY_INFORMATION info = 0;
    FolderAcl acl;
  };
  DirAclRecorder();
  ~DirAclRecorder();
  DirAclRecorder(const DirAclRecorder&) = delete;
  DirAclRecorder& operator=(const DirAclRecorder&) = delete;
  std::vector<Write> writes;
};

inline constexpr const char* kSidEveryone = "S-1-1-0";
inline constexpr const char* kSidSystem = "S-1-5-18";
inline constexpr const char* kSidAdministrators = "S-1-5-32-544";
inline constexpr const char* kSidUsers = "S-1-5-32-545";
inline constexpr const char* kSidAuthenticatedUsers = "S-1-5-11";
inline constexpr std::uint32_t kReadExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
inline constexpr std::uint32_t kFullControl = FILE_ALL_ACCESS;

}  // namespace halvex::test
