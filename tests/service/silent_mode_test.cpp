// HalvexToolbox.exe /S run as a script would: a child process with redirected output.
#include <gtest/gtest.h>
#include <windows.h>

#include "installer/detect.h"
#include "installer/operation.h"
#include "installer/registry_records.h"
#include "platform/hidden_cmd.h"
#include "platform/machine_lock.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "support/agent_machine.h"
#include "support/mirror.h"
#include "support/test_env.h"

namespace halvex {
namespace {

platform::CommandOutput runToolbox(std::vector<std::string> args, const std::string& workingDir = "") {
  auto cmd = platform::HiddenCmd(test::ToolboxExePath(), std::move(args));
  cmd.workingDir = workingDir;
  cmd.capture = platform::OutputCapture::Separate;
  auto out = platform::RunHidden(cmd);
  EXPECT_TRUE(out) << out.error().Message();
  return out.value_or(platform::CommandOutput{});
}

class SilentModeTest : public ::testing::Test {
 protected:
  void SetUp() override { test::RemoveAgentFromMachine(); }
  void TearDown() override { test::RemoveAgentFromMachine(); }
  test::TempDir dir_{"silent"};
};

TEST_F(SilentModeTest, RepairWithoutAnInstallation) {
  const auto out = runToolbox({"/s", "/repair"});
  EXPECT_EQ(out.exitCode, 1u);
  EXPECT_EQ(out.stderrText, "error: no existing installation found\n");
  EXPECT_EQ(out.stdoutText, "");
}

TEST_F(SilentModeTest, IntegrityFailureEndsWithCodeFourAndLeavesTheLogCopy) {
  test::MirrorEndpoints mirror("bad-digest");
  const std::string dir = dir_.file("Agent");
  const std::string log = dir_.file("install.log");
  const auto out = runToolbox({"/S", "/DIR=\"" + dir + "\"", "/LOG=" + log});
  EXPECT_EQ(out.exitCode, 4u) << out.stdoutText << out.stderrText;
  EXPECT_EQ(out.stderrText.rfind("error: integrity check failed: SHA-512 mismatch", 0), 0u) << out.stderrText;
  EXPECT_EQ(out.stdoutText.rfind("[  2.0%] Preparing…\n[  4.0%] Checking for latest version…\n", 0), 0u)
      << out.stdoutText;
  const std::string copied = test::ReadTextFile(log);
  EXPECT_NE(copied.find("\"msg\":\"silent mode start\""), std::string::npos) << copied.substr(0, 300);
}

TEST_F(SilentModeTest, ReleaseServiceDownEndsWithTheDownloadCode) {
  test::MirrorEndpoints mirror("status-503");
  const auto out = runToolbox({"/S", "/DIR=" + dir_.file("Agent")});
  EXPECT_EQ(out.exitCode, 3u) << out.stdoutText << out.stderrText;
  EXPECT_EQ(out.stderrText, "error: fetch agent release: Zelvo API returned 503 Service Unavailable\n");
}

TEST_F(SilentModeTest, SecondConcurrentOperationFailsAndChangesNothing) {
  test::MirrorEndpoints mirror;
  // The lock as a running Agent operation in another process holds it.
  auto held = platform::MachineLock::Acquire(Context::Background(), installer::kAgentOperationLockName,
                                             std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().Message();
  const std::string dir = dir_.file("Agent");
  const auto out = runToolbox({"/S", "/DIR=" + dir});
  EXPECT_EQ(out.exitCode, 1u) << out.stdoutText << out.stderrText;
  EXPECT_EQ(out.stderrText, "error: another Halvex Agent operation is running\n");
  EXPECT_EQ(out.stdoutText, "");
  EXPECT_FALSE(platform::DirectoryExists(dir));
  EXPECT_FALSE(installer::AgentARPExists());
}

TEST_F(SilentModeTest, WindowsFolderIsRefusedBeforeAnythingChanges) {
  test::MirrorEndpoints mirror;
  wchar_t windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  const std::string dir = platform::ToUtf8Lossy(std::wstring_view(windows, n));
  const auto out = runToolbox({"/S", "/DIR=" + dir});
  EXPECT_EQ(out.exitCode, 1u) << out.stdoutText << out.stderrText;
  EXPECT_EQ(out.stderrText, "error: install folder " + dir + " is inside the Windows folder; choose another folder\n");
  EXPECT_EQ(out.stdoutText, "[  2.0%] Preparing…\n");
  EXPECT_FALSE(platform::FileExists(dir + "\\HalvexAgent.exe"));
  EXPECT_FALSE(installer::AgentARPExists());

  const auto percent = runToolbox({"/S", "/DIR=" + dir_.file("100%Agent")});
  EXPECT_EQ(percent.exitCode, 1u);
  EXPECT_EQ(percent.stderrText, "error: install folder " + dir_.file("100%Agent") + " must not contain a percent sign (%)\n");
  EXPECT_FALSE(platform::DirectoryExists(dir_.file("100%Agent")));
}

TEST_F(SilentModeTest, RelativeFolderIsRecordedAbsolute) {
  if (test::ServerPort("agent-status-8090") != 8090) {
    GTEST_SKIP() << "port 8090 is taken on this machine; the silent install always probes 8090";
  }
  test::MirrorEndpoints mirror;
  const std::string dir = dir_.file("relagent");
  test::WriteStandInSettings(dir);
  const auto out = runToolbox({"/S", "/DIR=relagent"}, dir_.path());
  ASSERT_EQ(out.exitCode, 0u) << out.stdoutText << out.stderrText;
  const auto st = installer::DetectInstall();
  EXPECT_EQ(st.InstallDir, dir) << "InstallLocation is the absolute folder";
  EXPECT_TRUE(platform::FileExists(dir + "\\HalvexAgent.exe"));
  // The uninstall and repair commands start a copy of the Toolbox in the Agent's folder, not
  // the package that ran the install.
  auto key = platform::registry::Key::Open(HKEY_LOCAL_MACHINE, installer::kAgentUninstallKey);
  ASSERT_TRUE(key);
  const std::string copy = installer::forwardSlashes(dir + "\\HalvexToolbox.exe");
  EXPECT_EQ(key->ReadString("UninstallString").value_or(""), "\"" + copy + "\" /UNINSTALL");
  EXPECT_EQ(key->ReadString("ModifyPath").value_or(""), "\"" + copy + "\" /REPAIR");
  EXPECT_EQ(test::ReadTextFile(dir + "\\HalvexToolbox.exe"), test::ReadTextFile(test::ToolboxExePath()));
}

TEST_F(SilentModeTest, InstallFromTheMirror) {
  if (test::ServerPort("agent-status-8090") != 8090) {
    GTEST_SKIP() << "port 8090 is taken on this machine; the silent install always probes 8090";
  }
  test::MirrorEndpoints mirror;
  const std::string dir = dir_.file("Agent");
  test::WriteStandInSettings(dir);
  const auto out = runToolbox({"/S", "/DIR=" + dir, "/AUTOSTART=no"});
  ASSERT_EQ(out.exitCode, 0u) << out.stdoutText << out.stderrText;
  EXPECT_EQ(out.stderrText, "");
  EXPECT_NE(out.stdoutText.find("[100.0%] Halvex Agent 2.4.1 installed successfully.\nDone.\n"), std::string::npos)
      << out.stdoutText;
  const auto st = installer::DetectInstall();
  EXPECT_TRUE(st.Installed);
  EXPECT_EQ(st.InstallDir, dir);
  EXPECT_FALSE(st.HasAutoStart) << "/AUTOSTART=no keeps the start type the Agent registered (on demand)";
}

}  // namespace
}  // namespace halvex
