// HalvexToolbox.exe /S run as a script would: a child process with redirected output.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>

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
#include "support/stand_ins.h"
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

// --- The Agent's whole life from the command line: install, modify, uninstall ---

using platform::registry::Key;

std::map<std::string, std::string> agentEntry() {
  std::map<std::string, std::string> values;
  auto key = Key::Open(HKEY_LOCAL_MACHINE, installer::kAgentUninstallKey);
  if (!key) return values;
  for (const char* name : {"DisplayName", "Publisher", "HelpLink", "URLInfoAbout", "DisplayVersion",
                           "InstallLocation", "DisplayIcon", "UninstallString", "ModifyPath"}) {
    values[name] = key->ReadString(name).value_or("<missing>");
  }
  return values;
}

std::string runValue(HKEY root, std::string_view name) {
  auto key = Key::Open(root, installer::kRunKey);
  return key ? key->ReadString(name).value_or("") : "";
}

void setToolboxRunValues() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    auto key = Key::Create(root, installer::kRunKey, KEY_SET_VALUE);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteString(installer::kToolboxRunValue, "\"C:\\Toolbox\\HalvexToolbox.exe\" --tray"));
    ASSERT_TRUE(key->WriteString(installer::kLegacyRunValue, "C:\\Toolbox\\systray.exe"));
  }
}

const std::vector<std::vector<std::string>> kRuleDeletions = {
    test::StandInNetsh::deleteRule("HalvexAgentAPI"), test::StandInNetsh::deleteRule("HalvexAgentAPI-Port")};

class SilentLifecycleTest : public SilentModeTest {
 protected:
  void TearDown() override {
    SilentModeTest::TearDown();
    (void)installer::DeleteToolboxRunKey();
  }
  test::StandInNetsh netsh_;  // Wine's firewall objects take no rules: netsh adds and deletes them
};

TEST_F(SilentLifecycleTest, InstallModifyAndUninstallFromTheMirror) {
  if (test::ServerPort("agent-status-8090") != 8090) {
    GTEST_SKIP() << "port 8090 is taken on this machine; the silent install always probes 8090";
  }
  test::MirrorEndpoints mirror;
  const std::string dir = dir_.file("Agent");
  test::WriteStandInSettings(dir);
  const auto install = runToolbox({"/S", "/DIR=" + dir});
  ASSERT_EQ(install.exitCode, 0u) << install.stdoutText << install.stderrText;
  EXPECT_EQ(test::AgentServiceStartValue(), 2u) << "auto-start is on by default";
  ASSERT_EQ(netsh_.runs().size(), 2u) << "both rules added through netsh";

  const std::string config = test::ReadTextFile(platform::PathJoin(dir, "config.toml"));
  const auto entry = agentEntry();
  ASSERT_EQ(entry.at("InstallLocation"), dir);
  setToolboxRunValues();

  // Auto-start off: a demand-start service, no Toolbox Run value in either hive, started again.
  const auto off = runToolbox({"/S", "/MODIFY", "/AUTOSTART=no"});
  ASSERT_EQ(off.exitCode, 0u) << off.stdoutText << off.stderrText;
  EXPECT_EQ(off.stdoutText,
            "[ 20.0%] Stopping service…\n[ 50.0%] Reconfiguring service…\n[ 75.0%] Restarting service…\n"
            "[100.0%] Modification applied.\nDone.\n");
  EXPECT_EQ(off.stderrText, "");
  EXPECT_EQ(test::AgentServiceStartValue(), 3u);
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    EXPECT_EQ(runValue(root, installer::kToolboxRunValue), "");
    EXPECT_EQ(runValue(root, installer::kLegacyRunValue), "");
  }
  EXPECT_TRUE(test::WaitForAgentServiceState(SERVICE_RUNNING, 15'000)) << "the service is started again";
  EXPECT_EQ(test::ReadTextFile(platform::PathJoin(dir, "config.toml")), config) << "configuration and port untouched";
  EXPECT_EQ(agentEntry(), entry) << "uninstall entry untouched";
  EXPECT_EQ(netsh_.runs().size(), 2u) << "firewall untouched";
  EXPECT_FALSE(installer::DetectInstall().HasAutoStart);

  // Without /AUTOSTART= the installed setting stays; with it on, the service starts automatically.
  const auto keep = runToolbox({"/S", "/MODIFY"});
  ASSERT_EQ(keep.exitCode, 0u) << keep.stdoutText << keep.stderrText;
  EXPECT_EQ(test::AgentServiceStartValue(), 3u);
  const auto on = runToolbox({"/S", "/MODIFY", "/AUTOSTART=Yes"});
  ASSERT_EQ(on.exitCode, 0u) << on.stdoutText << on.stderrText;
  EXPECT_EQ(test::AgentServiceStartValue(), 2u);
  if (auto delayed = test::AgentServiceDelayedStart()) {
    EXPECT_TRUE(*delayed) << "automatic start is the delayed kind";
  }  // Wine 8 neither stores nor reports the delayed flag
  EXPECT_TRUE(test::WaitForAgentServiceState(SERVICE_RUNNING, 15'000));

  // Uninstall: service, firewall rules and entry go; the Agent's files and data stay.
  netsh_.forget();
  const auto removed = runToolbox({"/S", "/UNINSTALL"});
  ASSERT_EQ(removed.exitCode, 0u) << removed.stdoutText << removed.stderrText;
  EXPECT_EQ(removed.stdoutText,
            "[ 15.0%] Stopping service…\n[ 35.0%] Removing service…\n[ 55.0%] Removing firewall rules…\n"
            "[ 70.0%] Cleaning up…\n[100.0%] Halvex Agent has been removed. Your data files were preserved.\n"
            "Done.\n");
  EXPECT_TRUE(test::WaitForAgentServiceGone(15'000));
  EXPECT_EQ(test::StandInNetsh::argsOf(netsh_.runs()), kRuleDeletions);
  EXPECT_FALSE(installer::AgentARPExists());
  for (const char* file : {"HalvexAgent.exe", "config.toml", "root.txt"}) {
    EXPECT_TRUE(platform::FileExists(platform::PathJoin(dir, file))) << file;
  }
  const auto st = installer::DetectInstall();
  EXPECT_FALSE(st.Installed);
  EXPECT_FALSE(st.NeedsReconfigure);
  EXPECT_EQ(st.InstallDir, "");
}

TEST_F(SilentLifecycleTest, UninstallOfAnAgentThatWasNeverRegisteredFailsAtTheLastStep) {
  const std::string dir = dir_.file("Agent");
  test::RegisterStandInService(dir);
  ASSERT_EQ(test::RunStandIn(dir, "--mode=start"), 0u);
  ASSERT_TRUE(installer::DetectInstall().NeedsReconfigure);

  const auto out = runToolbox({"/S", "/UNINSTALL"});
  EXPECT_EQ(out.exitCode, 1u) << out.stdoutText << out.stderrText;
  EXPECT_EQ(out.stderrText.rfind("error: delete agent uninstall keys: ", 0), 0u) << out.stderrText;
  EXPECT_EQ(out.stdoutText,
            "[ 15.0%] Stopping service…\n[ 35.0%] Removing service…\n[ 55.0%] Removing firewall rules…\n"
            "[ 70.0%] Cleaning up…\n");
  EXPECT_TRUE(test::WaitForAgentServiceGone(15'000)) << "service and firewall rules are gone before the failure";
  EXPECT_EQ(test::StandInNetsh::argsOf(netsh_.runs()), kRuleDeletions);
}

TEST_F(SilentLifecycleTest, UninstallAfterTheExecutableWasDeletedByHand) {
  const std::string dir = dir_.file("Agent");
  test::RegisterStandInService(dir);
  ASSERT_TRUE(installer::WriteUninstallKeys(dir, "2.4.1"));
  ASSERT_TRUE(DeleteFileW(platform::ToUtf16Lossy(platform::PathJoin(dir, "HalvexAgent.exe")).c_str()));

  const auto out = runToolbox({"/S", "/UNINSTALL"});
  ASSERT_EQ(out.exitCode, 0u) << out.stdoutText << out.stderrText;
  EXPECT_EQ(out.stdoutText,
            "[ 15.0%] Stopping service…\n[ 35.0%] Service binary not found; cleaning registry…\n"
            "[ 55.0%] Removing firewall rules…\n[ 70.0%] Cleaning up…\n"
            "[100.0%] Halvex Agent has been removed. Your data files were preserved.\nDone.\n");
  EXPECT_TRUE(test::AgentServiceExists()) << "no service call without the executable";
  EXPECT_FALSE(installer::AgentARPExists());
  EXPECT_EQ(test::StandInNetsh::argsOf(netsh_.runs()), kRuleDeletions);
}

}  // namespace
}  // namespace halvex
