// The Agent's install folder: which folders are refused, and the access lists read back.
#include "installer/install_dir.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "installer/toolbox_paths.h"
#include "platform/acl.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/utf.h"
#include "support/acl_reader.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  EXPECT_TRUE(SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw)));
  std::string path = raw ? platform::ToUtf8Lossy(raw) : std::string();
  CoTaskMemFree(raw);
  return path;
}

std::string currentDirectory() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
  return platform::CleanPath(platform::ToUtf8Lossy(std::wstring_view(buf, n)));
}

TEST(CheckAgentInstallDir, RefusesFoldersThatBelongToWindows) {
  const std::string windows = knownFolder(FOLDERID_Windows);
  const std::string programFiles = knownFolder(FOLDERID_ProgramFiles);
  const std::string programData = knownFolder(FOLDERID_ProgramData);
  const struct {
    std::string dir;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"C:\\", "is the root of a drive"},
      {"C:/", "is the root of a drive"},
      {"Z:\\", "is the root of a drive"},
      {"\\\\srv\\share\\", "is the root of a drive"},
      {windows, "is inside the Windows folder"},
      {platform::ToUpper(windows) + "\\", "is inside the Windows folder"},
      {windows + "\\System32\\HalvexAgent", "is inside the Windows folder"},
      {windows + "\\..\\" + platform::PathBase(windows) + "\\Temp\\a", "is inside the Windows folder"},
      {programFiles, "is the Program Files folder itself"},
      {programFiles + "\\", "is the Program Files folder itself"},
      {knownFolder(FOLDERID_ProgramFilesX86), "is the Program Files (x86) folder itself"},
      {programData, "is the ProgramData folder itself"},
      {"C:\\Agent%TEMP%", "must not contain a percent sign (%)"},
      {"C:\\100%\\Agent", "must not contain a percent sign (%)"},
      {programFiles + "\\Tessor Software GmbH\\Halvex\\Agent", ""},
      {programData + "\\Halvex\\Agent", ""},
      {"C:\\Halvex\\Agent", ""},
      {windows + "-agent", ""},  // a sibling whose name merely starts like the Windows folder
  };
  for (const auto& c : cases) {
    auto got = CheckAgentInstallDir(c.dir);
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(got) << c.dir << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.dir << " was accepted as " << *got;
    const std::string msg = got.error().Message();
    EXPECT_EQ(msg.rfind("install folder ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << c.dir << ": " << msg;
    // The silent mode's exit codes look for these words; a refused folder is exit code 1.
    for (const char* word : {"service", "integrity", "download"}) EXPECT_EQ(msg.find(word), std::string::npos) << msg;
  }
}

TEST(CheckAgentInstallDir, MakesARelativeFolderAbsolute) {
  const std::string here = currentDirectory();
  EXPECT_EQ(CheckAgentInstallDir("relagent").value_or("?"), platform::PathJoin(here, "relagent"));
  EXPECT_EQ(CheckAgentInstallDir("C:\\Halvex\\.\\Agent\\\\").value_or("?"), "C:\\Halvex\\Agent");
}

// Wine keeps no access lists on files, so the lists are read back where they are written.
class InstallDirAcl : public ::testing::Test {
 protected:
  test::TempDir dir_{"install-dir-acl"};
  test::DirAclRecorder recorder_;
};

void expectProtectedInstallList(const test::FolderAcl& acl) {
  EXPECT_TRUE(acl.isProtected) << acl.describe();
  EXPECT_TRUE(acl.grants(test::kSidSystem, test::kFullControl)) << acl.describe();
  EXPECT_TRUE(acl.grants(test::kSidAdministrators, test::kFullControl)) << acl.describe();
  EXPECT_TRUE(acl.grants(test::kSidEveryone, test::kReadExecute)) << acl.describe();
  ASSERT_EQ(acl.entries.size(), 3u) << acl.describe();
  for (const auto& e : acl.entries) {
    EXPECT_TRUE(e.allow);
    EXPECT_FALSE(e.inherited()) << acl.describe();
    EXPECT_TRUE(e.passedOn()) << acl.describe();
    if (e.sid == test::kSidEveryone) {
      EXPECT_EQ(e.mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER), 0u) << acl.describe();
    }
  }
}

TEST_F(InstallDirAcl, AFolderTheToolboxCreatesOutsideProgramFilesGetsAProtectedList) {
  // The temporary folder is outside Program Files. The outermost folder created is the one
  // protected, so no parent the Toolbox made can be renamed away by an ordinary user either.
  const std::string top = dir_.file("Games");
  const std::string agent = top + "\\Halvex\\Agent";
  ASSERT_TRUE(PrepareAgentInstallDir(agent));
  ASSERT_TRUE(platform::DirectoryExists(agent));
  ASSERT_EQ(recorder_.writes.size(), 1u);
  EXPECT_EQ(recorder_.writes[0].path, top);
  expectProtectedInstallList(recorder_.writes[0].acl);
}

TEST_F(InstallDirAcl, AFolderThatExistedKeepsItsListWithEveryoneMergedIn) {
  const std::string agent = dir_.file("Agent");
  ASSERT_TRUE(platform::CreateDirectories(agent));
  ASSERT_TRUE(PrepareAgentInstallDir(agent));
  ASSERT_EQ(recorder_.writes.size(), 1u);
  const auto& write = recorder_.writes[0];
  EXPECT_EQ(write.path, agent);
  EXPECT_EQ(write.info & PROTECTED_DACL_SECURITY_INFORMATION, 0u) << "an inheriting list keeps inheriting";
  EXPECT_NE(write.info & UNPROTECTED_DACL_SECURITY_INFORMATION, 0u);
  // Every entry the folder reported is still there, and Everyone's has joined them.
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(platform::ToUtf16Lossy(agent).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &current, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  const test::FolderAcl before = test::ReadAcl(current, false);
  LocalFree(sd);
  for (const auto& e : before.entries) {
    EXPECT_TRUE(write.acl.grants(e.sid, e.mask, false)) << e.sid << " lost: " << write.acl.describe();
  }
  EXPECT_TRUE(write.acl.grants(test::kSidEveryone, test::kReadExecute)) << write.acl.describe();
}

TEST_F(InstallDirAcl, AFolderCreatedInsideProgramFilesInheritsItsProtection) {
  const std::string base = knownFolder(FOLDERID_ProgramFiles) + "\\HalvexToolboxTests-" + std::to_string(GetCurrentProcessId());
  const std::string agent = base + "\\Agent";
  ASSERT_TRUE(PrepareAgentInstallDir(agent));
  test::RemoveTree(base);
  ASSERT_EQ(recorder_.writes.size(), 1u);
  EXPECT_EQ(recorder_.writes[0].path, agent) << "merged into the Agent's folder, nothing protected";
  EXPECT_FALSE(recorder_.writes[0].acl.isProtected);
  EXPECT_TRUE(recorder_.writes[0].acl.grants(test::kSidEveryone, test::kReadExecute));
}

TEST_F(InstallDirAcl, ARefusedFolderIsNeverTouched) {
  const std::string windows = knownFolder(FOLDERID_Windows);
  ASSERT_FALSE(CheckAgentInstallDir(windows));
  EXPECT_TRUE(recorder_.writes.empty());
}

TEST(DirAcls, TheMergedListKeepsEveryEntryAndItsOrder) {
  // A list of its own (Users full control, protected or not) plus one entry from the parent.
  const std::vector<BYTE> existing = test::MakeAcl({{test::kSidUsers, test::kFullControl}, {test::kSidAdministrators, test::kFullControl}},
                                                   {{test::kSidAuthenticatedUsers, FILE_GENERIC_READ}});
  auto merged = platform::EveryoneMergedAcl(reinterpret_cast<PACL>(const_cast<BYTE*>(existing.data())));
  ASSERT_TRUE(merged) << merged.error().Message();
  const test::FolderAcl acl = test::ReadAcl(static_cast<PACL>(merged->get()), false);
  EXPECT_TRUE(acl.grants(test::kSidUsers, test::kFullControl)) << acl.describe();
  EXPECT_TRUE(acl.grants(test::kSidAdministrators, test::kFullControl)) << acl.describe();
  EXPECT_TRUE(acl.grants(test::kSidEveryone, test::kReadExecute)) << acl.describe();
  EXPECT_EQ(acl.of(test::kSidAuthenticatedUsers).size(), 1u) << acl.describe();
  EXPECT_EQ(acl.of(test::kSidEveryone, true).size(), 1u) << acl.describe();

  // An Everyone entry already there gains read & execute and is not duplicated.
  const std::vector<BYTE> withEveryone = test::MakeAcl({{test::kSidEveryone, FILE_GENERIC_READ}});
  auto again = platform::EveryoneMergedAcl(reinterpret_cast<PACL>(const_cast<BYTE*>(withEveryone.data())));
  ASSERT_TRUE(again);
  const test::FolderAcl twice = test::ReadAcl(static_cast<PACL>(again->get()), false);
  EXPECT_TRUE(twice.grants(test::kSidEveryone, test::kReadExecute)) << twice.describe();
}

TEST(DirAcls, SetDirACLProtectedWritesTheProtectedListOnTheFolder) {
  test::TempDir dir("acl-protected");
  test::DirAclRecorder recorder;
  ASSERT_TRUE(platform::SetDirACLProtected(dir.path()));
  ASSERT_EQ(recorder.writes.size(), 1u);
  EXPECT_EQ(recorder.writes[0].path, dir.path());
  EXPECT_NE(recorder.writes[0].info & DACL_SECURITY_INFORMATION, 0u);
  EXPECT_EQ(recorder.writes[0].info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION), 0u);
  expectProtectedInstallList(recorder.writes[0].acl);
}

TEST(DirAcls, RealCallsSucceedUnderTheSystem) {
  // Without the recorder the system's call runs (Wine accepts the lists and keeps none).
  test::TempDir dir("acl-real");
  EXPECT_TRUE(platform::SetDirACLEveryone(dir.file("a\\b")));
  EXPECT_TRUE(platform::DirectoryExists(dir.file("a\\b")));
  EXPECT_TRUE(platform::SetDirACLProtected(dir.file("a")));
}

}  // namespace
}  // namespace halvex::installer
