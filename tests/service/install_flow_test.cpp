// The Agent install flow end to end: the stand-in Agent from the local mirror, Wine's service
// manager and registry, the loopback status server.
#include "installer/install_flow.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>

#include "installer/detect.h"
#include "installer/download.h"
#include "installer/operation.h"
#include "installer/probes.h"
#include "installer/registry_records.h"
#include "installer/release.h"
#include "installer/service_control.h"
#include "logging/logger.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/utf.h"
#include "support/acl_reader.h"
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

// onEvent sees each event as it arrives, while the flow goes on.
Outcome runFlow(const Options& opts, const InstallLimits& limits,
                const std::function<void(const Progress&)>& onEvent = nullptr) {
  Operation op = StartOperation(Context::Background(), runInstallWith, opts, limits);
  Outcome out;
  while (auto ev = op.progress->Pop()) {
    if (onEvent) onEvent(*ev);
    out.events.push_back(*ev);
  }
  out.result = op.AwaitResult();
  return out;
}

std::vector<double> stepPcts(const Outcome& out) {
  std::vector<double> pcts;
  for (const auto& ev : out.events) {
    if (!ev.Downloading) pcts.push_back(ev.Pct);
  }
  return pcts;
}

bool agentServiceRunning() {
  auto info = QueryServiceExitInfo();
  return info && info->state == SERVICE_RUNNING;
}

// A stray process named HalvexAgent.exe that keeps a file open, unshared, until it is killed
// (as EnsureAgentBinaryUnlocked does with every Agent process).
class FileHolder {
 public:
  FileHolder(const std::string& folder, const std::string& path) {
    const std::string exe = folder + "\\HalvexAgent.exe";
    test::CopyFileOrFail(test::FixturePath("stand_in_agent.exe"), exe);
    std::wstring line = L"\"" + platform::ToUtf16Lossy(exe) + L"\" \"--hold=" + platform::ToUtf16Lossy(path) + L"\"";
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    process_.reset(pi.hProcess);
    CloseHandle(pi.hThread);
    // Held once the file exists and cannot be deleted.
    for (int i = 0; i < 100 && !(platform::FileExists(path) && !DeleteFileW(platform::ToUtf16Lossy(path).c_str())); ++i) {
      Sleep(50);
    }
  }
  ~FileHolder() {
    if (process_) TerminateProcess(process_.get(), 1);
  }
  bool ended() const { return WaitForSingleObject(process_.get(), 5000) == WAIT_OBJECT_0; }

 private:
  platform::UniqueHandle process_;
};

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

// --- a repair never costs a working Agent its executable ---

class RepairTest : public InstallFlowTest {
 protected:
  void SetUp() override {
    InstallFlowTest::SetUp();
    {
      test::MirrorEndpoints mirror;
      const Outcome first = runFlow(opts_, limits_);
      ASSERT_TRUE(first.result) << first.result.error().Message();
    }
    exe_ = platform::PathJoin(opts_.InstallDir, "HalvexAgent.exe");
    original_ = test::ReadTextFile(exe_);
    ASSERT_FALSE(original_.empty());
    ASSERT_TRUE(agentServiceRunning());
  }
  void expectOldAgentKeptAndRunning() {
    EXPECT_EQ(test::ReadTextFile(exe_), original_) << "the working executable stays";
    EXPECT_FALSE(platform::FileExists(AgentSideFilePath(opts_.InstallDir)));
    EXPECT_TRUE(AgentARPExists());
    // Started again: the flow had stopped it to replace the executable.
    bool running = false;
    for (int i = 0; i < 100 && !(running = agentServiceRunning()); ++i) Sleep(100);
    EXPECT_TRUE(running);
  }
  std::string exe_;
  std::string original_;
};

TEST_F(RepairTest, FailedReleaseLookupKeepsTheAgentAndRestartsIt) {
  test::MirrorEndpoints mirror("status-503");
  const Outcome out = runFlow(opts_, limits_);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().Message(), "fetch agent release: Zelvo API returned 503 Service Unavailable");
  // The events are the ones a repair always shows, up to the failure.
  EXPECT_EQ(stepPcts(out), (std::vector<double>{2, 3, 4}));
  expectOldAgentKeptAndRunning();
}

TEST_F(RepairTest, DigestMismatchDeletesOnlyTheNewFile) {
  test::MirrorEndpoints mirror("bad-digest");
  const Outcome out = runFlow(opts_, limits_);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().Message().rfind("integrity check failed: SHA-512 mismatch", 0), 0u)
      << out.result.error().Message();
  expectOldAgentKeptAndRunning();
}

TEST_F(RepairTest, LateFailureKeepsTheExecutableBecauseTheEntryExisted) {
  test::MirrorEndpoints mirror;
  test::WriteStandInSettings(opts_.InstallDir, "stop-after-start");
  const Outcome out = runFlow(opts_, limits_);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().Message().rfind(
                "Halvex Agent service failed to start: service entered Stopped state (did not stay running)", 0),
            0u)
      << out.result.error().Message();
  EXPECT_EQ(stepPcts(out).back(), 78);
  EXPECT_TRUE(platform::FileExists(exe_)) << "a repair's rollback keeps the executable";
  EXPECT_EQ(test::ReadTextFile(exe_), original_);
  EXPECT_TRUE(AgentARPExists());
  EXPECT_FALSE(ServiceBinaryPath()) << "the service is rolled back";
}

// --- the wizard's path: the page downloaded and checked the Agent before the install ---

class PredownloadedTest : public InstallFlowTest {
 protected:
  void SetUp() override {
    InstallFlowTest::SetUp();
    auto rel = FetchAgentRelease(Context::Background());
    ASSERT_TRUE(rel) << rel.error().Message();
    release_ = *rel;
    pre_ = dir_.file("halvex_agent_setup.exe");
    ASSERT_TRUE(Download(Context::Background(), release_.DownloadURL, pre_));
    opts_.CachedRelease = release_;
    opts_.PredownloadedExe = pre_;
    opts_.ToolboxMode = true;
  }
  test::MirrorEndpoints mirror_;
  AgentRelease release_;
  std::string pre_;
};

TEST_F(PredownloadedTest, InstallsThroughTheUnlockAndRetryCopy) {
  // A stray Agent process holds the file the copy goes to, so the first copy fails; the flow
  // ends every Agent process and copies once more.
  test::TempDir elsewhere("stray-agent");
  FileHolder holder(elsewhere.path(), AgentSideFilePath(opts_.InstallDir));
  const Outcome out = runFlow(opts_, limits_);
  ASSERT_TRUE(out.result) << out.result.error().Message();
  EXPECT_TRUE(holder.ended()) << "the stray process was ended";
  EXPECT_EQ(stepPcts(out), (std::vector<double>{2, 8, 12, 18, 50, 58, 66, 78, 82, 88, 94, 100}));
  EXPECT_EQ(out.events[1].Message, "Verifying downloaded agent…");
  EXPECT_EQ(out.events[2].Message, "Installing agent files…");
  EXPECT_EQ(out.events[3].Message, "Agent files ready.");
  EXPECT_FALSE(out.events.back().RootPassword.empty());
  const std::string exe = platform::PathJoin(opts_.InstallDir, "HalvexAgent.exe");
  EXPECT_EQ(test::ReadTextFile(exe), test::ReadTextFile(pre_));
  EXPECT_TRUE(platform::FileExists(pre_)) << "the pre-downloaded file belongs to the caller";
  EXPECT_FALSE(platform::FileExists(AgentSideFilePath(opts_.InstallDir)));
  // The per-user Run value names the running Toolbox, as before.
  EXPECT_TRUE(IsToolboxAutostart());
  ASSERT_TRUE(DeleteToolboxRunKey());
}

TEST_F(PredownloadedTest, TheCopyInTheInstallFolderIsWhatIsVerified) {
  // Another process of the user swaps the checked file before it is copied: the copy in the
  // install folder no longer matches the digest and never becomes the Agent. The stray process
  // slows the copy down so the swap lands in between.
  test::TempDir elsewhere("stray-agent");
  FileHolder holder(elsewhere.path(), AgentSideFilePath(opts_.InstallDir));
  const std::string swapped = "something else entirely";
  const Outcome out = runFlow(opts_, limits_, [&](const Progress& ev) {
    if (ev.Pct != 12) return;
    // The first copy may still have the file open; the flow then waits for the stray process.
    for (int i = 0; i < 200 && test::ReadTextFile(pre_) != swapped; ++i) {
      test::WriteTextFile(pre_, swapped);
      Sleep(10);
    }
  });
  ASSERT_EQ(test::ReadTextFile(pre_), swapped);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().Message().rfind("pre-downloaded agent integrity check failed: SHA-512 mismatch", 0), 0u)
      << out.result.error().Message();
  EXPECT_FALSE(platform::FileExists(AgentSideFilePath(opts_.InstallDir))) << "the bad copy is deleted";
  EXPECT_FALSE(platform::FileExists(platform::PathJoin(opts_.InstallDir, "HalvexAgent.exe")));
  EXPECT_FALSE(ServiceBinaryPath());
}

TEST_F(InstallFlowTest, RefusedFolderChangesNothing) {
  test::MirrorEndpoints mirror;
  test::DirAclRecorder acls;
  opts_.InstallDir = "C:\\windows\\HalvexAgent";
  const Outcome out = runFlow(opts_, limits_);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().Message().rfind("install folder C:\\windows\\HalvexAgent is inside the Windows folder", 0), 0u)
      << out.result.error().Message();
  EXPECT_EQ(stepPcts(out), (std::vector<double>{2}));
  EXPECT_TRUE(acls.writes.empty());
  EXPECT_FALSE(platform::DirectoryExists(opts_.InstallDir));
}

}  // namespace
}  // namespace halvex::installer
