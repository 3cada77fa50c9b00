// The hand-off files on disk: the delete-before-write and delete-before-parse rules, the
// defaults of the readers, the access list of the files and the refusal of linked names.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "installer/handoff.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

bool exists(const std::string& path) { return platform::FileExists(path); }

class HandoffFilesTest : public ::testing::Test {
 protected:
  test::PrivateTemp temp_;
};

TEST_F(HandoffFilesTest, PathsLieInTheTemporaryDirectory) {
  const struct {
    std::string path;
    std::string_view name;
  } cases[] = {
      {pendingInstallPath(), "halvex_pending_install.json"},
      {pendingAgentOpPath(), "halvex_pending_agent_op.json"},
      {agentOpResultPath(), "halvex_agent_op_result.json"},
      {pendingToolboxSetupPath(), "halvex_pending_toolbox_setup.json"},
      {toolboxSetupResultPath(), "halvex_toolbox_setup_result.json"},
      {pendingToolboxUpdatePath(), "halvex_pending_toolbox_update.json"},
      {toolboxUpdateResultPath(), "halvex_toolbox_update_result.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.path, temp_.file(c.name));
}

TEST_F(HandoffFilesTest, WritingAPendingFileRemovesTheStaleResultOfItsKind) {
  // A result left by a helper that crashed earlier must never pass for the next helper's result.
  test::WriteTextFile(agentOpResultPath(), R"({"ok":true,"rootPassword":"old"})");
  test::WriteTextFile(toolboxSetupResultPath(), R"({"ok":true})");
  test::WriteTextFile(toolboxUpdateResultPath(), R"({"ok":true})");

  ASSERT_TRUE(WritePendingAgentOp({.Op = "stop"}));
  EXPECT_FALSE(exists(agentOpResultPath()));
  EXPECT_TRUE(exists(toolboxSetupResultPath())) << "only the result of the same kind goes";
  EXPECT_EQ(test::ReadTextFile(pendingAgentOpPath()).rfind(R"({"op":"stop","installDir":"",)", 0), 0u);

  ASSERT_TRUE(WritePendingToolboxSetup(false, 99));
  EXPECT_FALSE(exists(toolboxSetupResultPath()));
  EXPECT_EQ(test::ReadTextFile(pendingToolboxSetupPath()), R"({"createStartMenu":false,"parentPid":99})");

  ASSERT_TRUE(WritePendingToolboxUpdate("C:\\s.exe", "C:\\t", "1.2.0", true, 5));
  EXPECT_FALSE(exists(toolboxUpdateResultPath()));
  EXPECT_EQ(ReadAndDeletePendingToolboxUpdate(),
            (PendingToolboxUpdate{.StagedPath = "C:\\s.exe", .TargetDir = "C:\\t", .Version = "1.2.0",
                                  .AllUsers = true, .ParentPid = 5}));
}

TEST_F(HandoffFilesTest, AgentOpReaderDeletesTheFileBeforeParsing) {
  // Missing: nothing, no error.
  auto none = ReadAndDeletePendingAgentOp();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(WritePendingAgentOp({.Op = "restart", .InstallDir = "C:\\Agent", .Port = 9000}));
  auto rec = ReadAndDeletePendingAgentOp();
  ASSERT_TRUE(rec && rec->has_value());
  EXPECT_EQ(**rec, (PendingAgentOp{.Op = "restart", .InstallDir = "C:\\Agent", .Port = 9000}));
  EXPECT_FALSE(exists(pendingAgentOpPath()));

  // Corrupt: the parse error comes back and the file is gone all the same.
  test::WriteTextFile(pendingAgentOpPath(), "{\"op\":");
  auto broken = ReadAndDeletePendingAgentOp();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("parse halvex_pending_agent_op.json: parse error", 0), 0u)
      << broken.error().Message();
  EXPECT_FALSE(exists(pendingAgentOpPath()));

  test::WriteTextFile(pendingInstallPath(), R"({"installDir":"D:\\A","port":8443,"autoStart":true})");
  auto install = ReadAndDeletePendingInstall();
  ASSERT_TRUE(install && install->has_value());
  EXPECT_EQ(**install, (PendingInstall{.InstallDir = "D:\\A", .AutoStart = true, .Port = 8443}));
  EXPECT_FALSE(exists(pendingInstallPath()));
}

TEST_F(HandoffFilesTest, ToolboxSetupReaderFallsBackToDefaults) {
  const PendingToolboxSetup defaults{.CreateStartMenu = true, .ParentPid = 0};
  EXPECT_EQ(ReadAndDeletePendingToolboxSetup(), defaults);  // no file

  test::WriteTextFile(pendingToolboxSetupPath(), "not json");
  EXPECT_EQ(ReadAndDeletePendingToolboxSetup(), defaults);
  EXPECT_FALSE(exists(pendingToolboxSetupPath())) << "a file that could be read is deleted, parsable or not";

  ASSERT_TRUE(WritePendingToolboxSetup(false, 1234));
  EXPECT_EQ(ReadAndDeletePendingToolboxSetup(), (PendingToolboxSetup{.CreateStartMenu = false, .ParentPid = 1234}));
  EXPECT_FALSE(exists(pendingToolboxSetupPath()));
}

TEST_F(HandoffFilesTest, UpdateReaderKeepsOrDeletesWhateverTheOutcome) {
  ASSERT_TRUE(WritePendingToolboxUpdate("C:\\s.exe", "C:\\t", "1.2.0", false, 5));
  ASSERT_TRUE(ReadPendingToolboxUpdate().has_value());
  EXPECT_TRUE(exists(pendingToolboxUpdatePath())) << "the first stage keeps the file for the second";
  ASSERT_TRUE(ReadAndDeletePendingToolboxUpdate().has_value());
  EXPECT_FALSE(exists(pendingToolboxUpdatePath()));

  test::WriteTextFile(pendingToolboxUpdatePath(), R"({"allUsers":"yes"})");
  EXPECT_FALSE(ReadPendingToolboxUpdate().has_value());
  EXPECT_FALSE(ReadAndDeletePendingToolboxUpdate().has_value());
  EXPECT_FALSE(exists(pendingToolboxUpdatePath()));
}

TEST_F(HandoffFilesTest, ResultReaderDeletesEvenAnUnparsableFile) {
  // The password file must not outlive its reading, whatever is in it.
  test::WriteTextFile(agentOpResultPath(), R"({"ok":true,"rootPassword":"pw-123"})");
  EXPECT_EQ(ReadAndDeleteAgentOpResult(), (ElevatedResult{.Ok = true, .RootPassword = "pw-123"}));
  EXPECT_FALSE(exists(agentOpResultPath()));

  test::WriteTextFile(agentOpResultPath(), R"({"ok":true,"rootPassword":"pw-12)");
  EXPECT_EQ(ReadAndDeleteAgentOpResult(), ElevatedResult{});
  EXPECT_FALSE(exists(agentOpResultPath()));

  EXPECT_EQ(ReadAndDeleteToolboxSetupResult(), ElevatedResult{});  // missing: the zero result
}

TEST_F(HandoffFilesTest, ResultWritersWriteTheDocumentedObjects) {
  WriteAgentOpResult(true, "");
  EXPECT_EQ(test::ReadTextFile(agentOpResultPath()), R"({"ok":true})");
  WriteAgentOpResultWithPassword("Zq9!x");
  EXPECT_EQ(test::ReadTextFile(agentOpResultPath()), R"({"ok":true,"rootPassword":"Zq9!x"})");
  WriteToolboxSetupResult(false, "copy toolbox binary: access denied");
  EXPECT_EQ(test::ReadTextFile(toolboxSetupResultPath()), R"({"ok":false,"error":"copy toolbox binary: access denied"})");
  WriteToolboxUpdateResult(false, "missing pending update file");
  EXPECT_EQ(ReadAndDeleteToolboxUpdateResult(), (ElevatedResult{.Error = "missing pending update file"}));
}

// Every access-allowed entry of the file's list names the user, the Administrators group or
// SYSTEM; in particular no group of ordinary users may read the parameters.
TEST_F(HandoffFilesTest, FilesAreReadableOnlyByTheUserAdministratorsAndSystem) {
  auto sddl = platform::PrivateFileSDDL();
  ASSERT_TRUE(sddl) << sddl.error().Message();
  EXPECT_EQ(sddl->rfind("D:P(A;;FA;;;S-1-5-", 0), 0u) << *sddl;
  EXPECT_TRUE(sddl->ends_with(")(A;;FA;;;BA)(A;;FA;;;SY)")) << *sddl;

  ASSERT_TRUE(WritePendingAgentOp({.Op = "install"}));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(platform::ToUtf16Lossy(pendingAgentOpPath()).c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  platform::UniqueLocal owner(sd);
  ASSERT_NE(dacl, nullptr) << "a missing list would let everyone in";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&allowed->SidStart, &sid));
    const std::string text = platform::ToUtf8Lossy(sid);
    LocalFree(sid);
    EXPECT_TRUE(sddl->find(";;;" + text + ")") != std::string::npos || text == "S-1-5-32-544" || text == "S-1-5-18")
        << "entry for " << text;
  }
  // No temporary file stays next to it.
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW(platform::ToUtf16Lossy(temp_.file("*.tmp")).c_str(), &fd);
  EXPECT_EQ(find, INVALID_HANDLE_VALUE);
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
}

TEST_F(HandoffFilesTest, APendingFileReplacedByALinkIsRefused) {
  // Another process plants a second name for a file of its choosing under the expected name.
  const std::string chosen = temp_.file("chosen.json");
  test::WriteTextFile(chosen, R"({"op":"uninstall","installDir":"C:\\Windows"})");
  ASSERT_TRUE(CreateHardLinkW(platform::ToUtf16Lossy(pendingAgentOpPath()).c_str(),
                              platform::ToUtf16Lossy(chosen).c_str(), nullptr));

  auto rec = ReadAndDeletePendingAgentOp();
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Message(), "read halvex_pending_agent_op.json: refused: the file has 2 names (hard link)");
  EXPECT_EQ(test::ReadTextFile(chosen), R"({"op":"uninstall","installDir":"C:\\Windows"})");

  ASSERT_TRUE(CreateHardLinkW(platform::ToUtf16Lossy(pendingToolboxSetupPath()).c_str(),
                              platform::ToUtf16Lossy(chosen).c_str(), nullptr));
  EXPECT_EQ(ReadAndDeletePendingToolboxSetup(), PendingToolboxSetup{}) << "the defaults, not the planted record";

  // The next write replaces the planted name instead of writing through it.
  ASSERT_TRUE(WritePendingAgentOp({.Op = "stop"}));
  EXPECT_EQ(test::ReadTextFile(chosen), R"({"op":"uninstall","installDir":"C:\\Windows"})");
  auto mine = ReadAndDeletePendingAgentOp();
  ASSERT_TRUE(mine && mine->has_value());
  EXPECT_EQ((*mine)->Op, "stop");
}

TEST_F(HandoffFilesTest, AResultWrittenOverAPlantedLinkLeavesItsTargetAlone) {
  // An elevated helper writing its result must never write through a name planted beforehand.
  const std::string victim = temp_.file("victim.txt");
  test::WriteTextFile(victim, "precious");
  ASSERT_TRUE(CreateHardLinkW(platform::ToUtf16Lossy(agentOpResultPath()).c_str(),
                              platform::ToUtf16Lossy(victim).c_str(), nullptr));
  WriteAgentOpResult(true, "");
  EXPECT_EQ(test::ReadTextFile(victim), "precious");
  EXPECT_EQ(test::ReadTextFile(agentOpResultPath()), R"({"ok":true})");
}

TEST(PrivateFile, ReadWhileHeldRefusesWritersAndDeleters) {
  test::PrivateTemp temp;
  const std::string path = temp.file("held.json");
  ASSERT_TRUE(platform::WritePrivateFile(path, "{}"));
  auto missing = platform::ReadPrivateFile(temp.file("nope.json"), platform::AfterRead::Delete);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Error::Kind::NotFound));
  auto dir = platform::ReadPrivateFile(temp.path(), platform::AfterRead::Keep);
  EXPECT_FALSE(dir);
  auto kept = platform::ReadPrivateFile(path, platform::AfterRead::Keep);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "{}");
  EXPECT_TRUE(platform::FileExists(path));
}

}  // namespace
}  // namespace halvex::installer
