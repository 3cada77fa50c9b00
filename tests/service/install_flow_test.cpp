// The Agent install flow end to end: the stand-in Agent from the local mirror, Wine's service
// manager and registry, the loopback status server.
#include "installer/install_flow.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "installer/detect.h"
#include "installer/operation.h"
#include "installer/probes.h"
#include "installer/registry_records.h"
#include "logging/logger.h"
#include "platform/paths.h"
#include "support/agent_machine.h"
#include "support/mirror.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  std::vector<Progress> events;
  Status result;
};

Outcome runFlow(const Options& opts, const InstallLimits& limits) {
  Operation op = StartOperation(Context::Background(), runInstallWith, opts, limits);
  Outcome out;
  while (auto ev = op.progress->Pop()) out.events.push_back(*ev);
  out.result = op.AwaitResult();
  return out;
}

class InstallFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RemoveAgentFromMachine();
    opts_.InstallDir = dir_.file("Agent");
    opts_.Port = test::ServerPort("agent-status");
    ASSERT_GT(opts_.Port, 0);
    test::WriteStandInSettings(opts_.InstallDir);
  }
  void TearDown() override { test::RemoveAgentFromMachine(); }

  // Fast limits for the failure paths; success paths finish long before them anyway.
  InstallLimits limits_{.serviceRunning = 15s,
                        .rootTxt = {.overall = 1500ms, .pause = 100ms},
                        .http = {.overall = 1500ms, .pause = 100ms, .request = 3s}};
  test::TempDir dir_{"install-flow"};
  Options opts_;
};

TEST_F(InstallFlowTest, FreshInstallReportsEveryStepAndThePasswordOnlyAtTheEnd) {
  test::MirrorEndpoints mirror;
  logging::Logger& logger = logging::Init();
  const Outcome out = runFlow(opts_, limits_);
  ASSERT_TRUE(out.result) << out.result.error().Message();

  std::vector<double> pcts;
  for (const auto& ev : out.events) {
    if (!ev.Downloading) pcts.push_back(ev.Pct);
  }
  EXPECT_EQ(pcts, (std::vector<double>{2, 4, 6, 42, 50, 58, 66, 78, 82, 88, 94, 100}));
  for (const auto& ev : out.events) {
    if (ev.Downloading) {
      EXPECT_EQ(ev.Step, "download");
      EXPECT_GE(ev.Pct, 6);
      EXPECT_LE(ev.Pct, 40);
    }
  }
  const Progress& done = out.events.back();
  EXPECT_EQ(done.Step, "done");
  EXPECT_EQ(done.Message, "Halvex Agent 2.4.1 installed successfully.");
  const std::string password = ReadRootPasswordFile(opts_.InstallDir);
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(done.RootPassword, password);
  for (size_t i = 0; i + 1 < out.events.size(); ++i) EXPECT_TRUE(out.events[i].RootPassword.empty());
  EXPECT_EQ(test::ReadTextFile(logger.LogFilePath()).find(password), std::string::npos)
      << "the root password must never reach the log";

  const InstallState st = DetectInstall();
  EXPECT_TRUE(st.Installed);
  EXPECT_EQ(st.InstallDir, opts_.InstallDir);
  EXPECT_EQ(st.Version, "2.4.1");
  EXPECT_TRUE(platform::FileExists(platform::PathJoin(opts_.InstallDir, "config.toml")));

  // A repair over the running Agent stops it first and succeeds again.
  const Outcome repair = runFlow(opts_, limits_);
  ASSERT_TRUE(repair.result) << repair.result.error().Message();
  ASSERT_GE(repair.events.size(), 2u);
  EXPECT_EQ(repair.events[1].Step, "service");
  EXPECT_EQ(repair.events[1].Pct, 3);
  EXPECT_EQ(repair.events[1].Message, "Stopping Halvex Agent service…");
}

TEST_F(InstallFlowTest, MissingRootTxtRollsBackTheServiceAndTheExecutable) {
  test::MirrorEndpoints mirror;
  test::WriteStandInSettings(opts_.InstallDir, "no-root-txt");
  const Outcome out = runFlow(opts_, limits_);
  ASSERT_FALSE(out.result);
  const std::string msg = out.result.error().Message();
  EXPECT_EQ(msg.rfind("agent did not create root.txt: timed out waiting for root.txt at " +
                          platform::PathJoin(opts_.InstallDir, "root.txt") + "\n\nSCM state=Running",
                      0),
            0u)
      << msg;
  EXPECT_NE(msg.find("agent log:\n"), std::string::npos) << msg;
  for (const auto& ev : out.events) EXPECT_NE(ev.Step, "done");
  EXPECT_FALSE(platform::FileExists(platform::PathJoin(opts_.InstallDir, "HalvexAgent.exe"))) << "first install: executable removed";
  auto svc = ServiceBinaryPath();
  EXPECT_FALSE(svc) << "service removed";
  EXPECT_FALSE(AgentARPExists());
}

TEST_F(InstallFlowTest, AgentThatStopsAfterStartFailsWithTheServiceDetail) {
  test::MirrorEndpoints mirror;
  test::WriteStandInSettings(opts_.InstallDir, "stop-after-start");
  const Outcome out = runFlow(opts_, limits_);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().Message().rfind(
                "Halvex Agent service failed to start: service entered Stopped state (did not stay running)\n\n"
                "SCM state=Stopped win32Exit=1066 serviceExit=17",
                0),
            0u)
      << out.result.error().Message();
}

TEST_F(InstallFlowTest, DigestMismatchDeletesTheDownloadBeforeAnythingElse) {
  test::MirrorEndpoints mirror("bad-digest");
  const Outcome out = runFlow(opts_, limits_);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().Message().rfind("integrity check failed: SHA-512 mismatch", 0), 0u)
      << out.result.error().Message();
  EXPECT_FALSE(platform::FileExists(platform::PathJoin(opts_.InstallDir, "HalvexAgent.exe")));
  EXPECT_FALSE(ServiceBinaryPath());
}

TEST_F(InstallFlowTest, PinnedVersionWithoutAddressFailsTheDownload) {
  test::MirrorEndpoints mirror;
  opts_.AgentVersion = "2.0.0";
  const Outcome out = runFlow(opts_, limits_);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().Message().rfind("download agent: ", 0), 0u) << out.result.error().Message();
}

TEST_F(InstallFlowTest, PredownloadedFileIsVerifiedAgainstTheCachedDigest) {
  test::MirrorEndpoints mirror;
  auto rel = FetchAgentRelease(Context::Background());
  ASSERT_TRUE(rel);
  const std::string pre = dir_.file("pre.exe");
  test::WriteTextFile(pre, "not the agent");
  opts_.CachedRelease = *rel;
  opts_.PredownloadedExe = pre;
  const Outcome out = runFlow(opts_, limits_);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().Message().rfind("pre-downloaded agent integrity check failed: ", 0), 0u)
      << out.result.error().Message();
  EXPECT_FALSE(platform::FileExists(pre)) << "a pre-downloaded file that fails the check is deleted";
  for (const auto& ev : out.events) EXPECT_NE(ev.Step, "fetch") << "the cached digest is used";
}

}  // namespace
}  // namespace halvex::installer
