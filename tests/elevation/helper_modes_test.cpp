// The elevated helper modes driven as the interactive Toolbox drives them: a pending file written
// first, the helper started with its switch, the result file and the exit code read back. The
// helpers run in the built HalvexToolbox.exe, or, where RunElevatedAndWait must start them, in
// this test executable running the Toolbox's entry (support/elevated_child.h).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>

#include "installer/detect.h"
#include "installer/handoff.h"
#include "installer/probes.h"
#include "installer/registry_records.h"
#include "installer/service_control.h"
#include "installer/toolbox_paths.h"
#include "platform/elevation.h"
#include "platform/hidden_cmd.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "support/agent_machine.h"
#include "support/elevated_child.h"
#include "support/mirror.h"
#include "support/stand_ins.h"
#include "support/test_env.h"

namespace halvex {
namespace {

struct HelperRun {
  std::uint32_t exitCode = 0;
  std::string result;  // the result file's text, read and then deleted
};

class AgentHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RemoveAgentFromMachine();
    port_ = test::ServerPort("agent-status");
    ASSERT_GT(port_, 0);
    test::WriteStandInSettings(dir_);
  }
  void TearDown() override { test::RemoveAgentFromMachine(); }

  // The built executable with one helper switch, after the pending file (if any) was written.
  HelperRun runHelper(std::string_view helperSwitch) {
    // A helper that hangs is ended after two minutes and the test fails instead of timing out.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
    auto out = platform::RunHidden(platform::HiddenCmdContext(ctx, test::ToolboxExePath(), {std::string(helperSwitch)}));
    EXPECT_TRUE(out) << out.error().Message() << "\n" << temp_.AllLogs();
    HelperRun run;
    run.exitCode = out ? out->exitCode : 99;
    run.result = test::ReadTextFile(installer::agentOpResultPath());
    DeleteFileW(platform::ToUtf16Lossy(installer::agentOpResultPath()).c_str());
    EXPECT_FALSE(platform::FileExists(installer::pendingAgentOpPath())) << "the helper consumes its pending file";
    return run;
  }

  installer::PendingAgentOp installRecord(std::string op = {}) const {
    return {.Op = std::move(op), .InstallDir = dir_, .Port = port_};
  }

  bool running() const { return installer::isServiceRunning("HalvexAgent"); }

  test::PrivateTemp temp_;  // first: the directories below lie inside it
  test::MirrorEndpoints mirror_;
  std::string dir_ = temp_.file("Agent");
  int port_ = 0;
};

TEST_F(AgentHelperTest, InstallThroughTheConsentPathHandsThePasswordOnlyToTheResult) {
  ASSERT_TRUE(installer::WritePendingAgentOp(installRecord()));
  test::ElevatedChildAction child("toolbox:/AGENT_INSTALL_ALL");
  auto code = platform::RunElevatedAndWait(test::kElevatedChildParameters);
  ASSERT_TRUE(code) << code.error().Message();

  const installer::ElevatedResult result = installer::ReadAndDeleteAgentOpResult();
  EXPECT_FALSE(platform::FileExists(installer::agentOpResultPath()));
  const auto verdict = installer::ElevatedHelperFailed(*code, result.Ok, result.Error, result.RootPassword);
  ASSERT_FALSE(verdict.failed) << verdict.message << "\n" << temp_.AllLogs();
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(result.Ok);
  EXPECT_EQ(result.Error, "");
  const std::string password = installer::ReadRootPasswordFile(dir_);
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(result.RootPassword, password);

  const std::string logs = temp_.AllLogs();
  EXPECT_NE(logs.find("\"msg\":\"agent elevated helper completed\",\"op\":\"install\""), std::string::npos) << logs;
  EXPECT_EQ(logs.find(password), std::string::npos) << "the root password reached a log file";
  EXPECT_EQ(installer::DetectInstall().InstallDir, dir_);
  EXPECT_TRUE(running());
}

TEST_F(AgentHelperTest, ServiceSwitchesAndTheFileThatWinsOverThem) {
  ASSERT_TRUE(installer::WritePendingAgentOp(installRecord()));
  HelperRun install = runHelper("/AGENT_INSTALL_ALL");
  ASSERT_EQ(install.exitCode, 0u) << install.result << "\n" << temp_.AllLogs();
  EXPECT_EQ(install.result.rfind(R"({"ok":true,"rootPassword":")", 0), 0u) << install.result;
  ASSERT_TRUE(running());

  // The file's "op" wins over the switch: "/AGENT_START_ALL" stops the service.
  ASSERT_TRUE(installer::WritePendingAgentOp({.Op = "stop"}));
  HelperRun stop = runHelper("/AGENT_START_ALL");
  EXPECT_EQ(stop.exitCode, 0u);
  EXPECT_EQ(stop.result, R"({"ok":true})");
  EXPECT_FALSE(running());

  // No file: the switch decides, the directory comes from detection; a stopped service restarts.
  HelperRun restart = runHelper("/AGENT_RESTART_ALL");
  EXPECT_EQ(restart.exitCode, 0u) << restart.result;
  EXPECT_EQ(restart.result, R"({"ok":true})");
  EXPECT_TRUE(running());

  // A corrupt file: not ok with the parse error, exit code 1, the service untouched.
  test::WriteTextFile(installer::pendingAgentOpPath(), R"({"op":"stop","installDir":)");
  HelperRun corrupt = runHelper("/AGENT_STOP_ALL");
  EXPECT_EQ(corrupt.exitCode, 1u);
  EXPECT_EQ(corrupt.result.rfind(R"({"ok":false,"error":"parse halvex_pending_agent_op.json: parse error)", 0), 0u)
      << corrupt.result;
  EXPECT_TRUE(running());

  // An empty "op" leaves the decision to the switch.
  ASSERT_TRUE(installer::WritePendingAgentOp({.InstallDir = dir_}));
  HelperRun plainStop = runHelper("/AGENT_STOP_ALL");
  EXPECT_EQ(plainStop.exitCode, 0u);
  EXPECT_EQ(plainStop.result, R"({"ok":true})");
  EXPECT_FALSE(running());

  // A repair runs the install flow again and hands the password back too.
  ASSERT_TRUE(installer::WritePendingAgentOp(installRecord("repair")));
  HelperRun repair = runHelper("/AGENT_INSTALL_ALL");
  EXPECT_EQ(repair.exitCode, 0u) << repair.result;
  const std::string password = installer::ReadRootPasswordFile(dir_);
  EXPECT_EQ(repair.result, R"({"ok":true,"rootPassword":")" + password + "\"}");
  EXPECT_TRUE(running());
  EXPECT_EQ(temp_.AllLogs().find(password), std::string::npos) << "the root password reached a log file";
}

// The switches of the other Agent operations, each with a file that names no "op": the switch
// decides, the directory comes from the file.
TEST_F(AgentHelperTest, EachOperationSwitchRunsItsOperation) {
  test::StandInNetsh netsh;  // Wine's firewall objects take no rules: netsh adds and deletes them
  ASSERT_TRUE(installer::WritePendingAgentOp(installRecord()));
  ASSERT_EQ(runHelper("/AGENT_INSTALL_ALL").exitCode, 0u) << temp_.AllLogs();
  ASSERT_TRUE(running());

  ASSERT_TRUE(installer::WritePendingAgentOp(installRecord()));
  HelperRun repair = runHelper("/AGENT_REPAIR_ALL");
  EXPECT_EQ(repair.exitCode, 0u) << repair.result << "\n" << temp_.AllLogs();
  const std::string password = installer::ReadRootPasswordFile(dir_);
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(repair.result, R"({"ok":true,"rootPassword":")" + password + "\"}");

  ASSERT_EQ(test::AgentServiceStartValue(), 3u) << "installed without auto-start";
  ASSERT_TRUE(installer::WritePendingAgentOp({.InstallDir = dir_, .AutoStart = true}));
  HelperRun modify = runHelper("/AGENT_MODIFY_ALL");
  EXPECT_EQ(modify.exitCode, 0u) << modify.result << "\n" << temp_.AllLogs();
  EXPECT_EQ(modify.result, R"({"ok":true})");
  EXPECT_EQ(test::AgentServiceStartValue(), 2u) << "auto-start on: an automatic service";
  EXPECT_TRUE(test::WaitForAgentServiceState(SERVICE_RUNNING, 15'000)) << "started again after the change";

  // Reconfigure registers the Agent again from its executable's version. The stand-in carries no
  // version resource: with the service stopped, a fixture with one plays the executable meanwhile.
  ASSERT_TRUE(installer::WritePendingAgentOp({.InstallDir = dir_}));
  ASSERT_EQ(runHelper("/AGENT_STOP_ALL").exitCode, 0u);
  const std::string agentExe = platform::PathJoin(dir_, "HalvexAgent.exe");
  const std::string standIn = temp_.file("HalvexAgent.stand-in.exe");
  test::CopyFileOrFail(agentExe, standIn);
  test::CopyFileOrFail(test::FixturePath("version_string.exe"), agentExe);
  ASSERT_TRUE(platform::registry::DeleteKey(HKEY_LOCAL_MACHINE, installer::kAgentUninstallKey));
  ASSERT_TRUE(installer::WritePendingAgentOp({.InstallDir = dir_}));
  HelperRun reconfigure = runHelper("/AGENT_RECONFIGURE_ALL");
  EXPECT_EQ(reconfigure.exitCode, 0u) << reconfigure.result << "\n" << temp_.AllLogs();
  EXPECT_EQ(reconfigure.result, R"({"ok":true})");
  EXPECT_TRUE(installer::AgentARPExists()) << "registered again";
  test::CopyFileOrFail(standIn, agentExe);

  netsh.forget();
  ASSERT_TRUE(installer::WritePendingAgentOp({.InstallDir = dir_}));
  HelperRun uninstall = runHelper("/AGENT_UNINSTALL_ALL");
  EXPECT_EQ(uninstall.exitCode, 0u) << uninstall.result << "\n" << temp_.AllLogs();
  EXPECT_EQ(uninstall.result, R"({"ok":true})") << "an uninstall hands back no password";
  EXPECT_TRUE(test::WaitForAgentServiceGone(15'000));
  EXPECT_FALSE(installer::AgentARPExists());
  EXPECT_EQ(installer::DetectInstall().InstallDir, "");
  EXPECT_EQ(netsh.runs().size(), 2u) << "both firewall rules removed";

  const std::string logs = temp_.AllLogs();
  for (const char* op : {"repair", "modify", "reconfigure", "uninstall"}) {
    EXPECT_NE(logs.find("\"msg\":\"agent elevated helper completed\",\"op\":\"" + std::string(op) + "\""),
              std::string::npos)
        << op;
  }
  EXPECT_EQ(logs.find(password), std::string::npos) << "the root password reached a log file";
}

TEST_F(AgentHelperTest, AStartThatFailsIsReportedInTheResult) {
  // Nothing installed: the start fails, and says why.
  ASSERT_TRUE(installer::WritePendingAgentOp({.InstallDir = dir_}));
  HelperRun start = runHelper("/AGENT_START_ALL");
  EXPECT_EQ(start.exitCode, 1u);
  EXPECT_EQ(start.result.rfind(R"({"ok":false,"error":")", 0), 0u) << start.result;
  EXPECT_NE(temp_.AllLogs().find("\"msg\":\"agent elevated start failed\""), std::string::npos);
}

TEST_F(AgentHelperTest, InstallWithoutAHandOffFileUsesTheDefaults) {
  if (test::ServerPort("agent-status-8090") != 8090) {
    GTEST_SKIP() << "port 8090 is taken on this machine; an install without options probes 8090";
  }
  const std::string defaultDir = installer::DefaultInstallDir();
  ASSERT_TRUE(platform::CreateDirectories(defaultDir));
  test::WriteStandInSettings(defaultDir);
  HelperRun install = runHelper("/AGENT_INSTALL_ALL");
  EXPECT_EQ(install.exitCode, 0u) << install.result << "\n" << temp_.AllLogs();
  EXPECT_EQ(install.result.rfind(R"({"ok":true,"rootPassword":")", 0), 0u) << install.result;
  EXPECT_EQ(installer::DetectInstall().InstallDir, defaultDir);
  test::RemoveAgentFromMachine();
  test::RemoveTree(defaultDir);
}

}  // namespace
}  // namespace halvex
