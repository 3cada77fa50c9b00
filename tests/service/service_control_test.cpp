// Service control against Wine's real service manager, with the stand-in Agent as the service.
#include "installer/service_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>
#include <vector>

#include "installer/probes.h"
#include "installer/processes.h"
#include "logging/logger.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "platform/wine.h"
#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

using namespace std::chrono_literals;

const Context bg = Context::Background();

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    removeAnyService();
    exe_ = dir_.file("HalvexAgent.exe");
    test::CopyFileOrFail(test::FixturePath("stand_in_agent.exe"), exe_);
    misbehave("");
  }
  void TearDown() override {
    // Bounded: a stand-in left hanging by a failed test must not hold the suite.
    auto [ctx, stop] = Context::WithTimeout(Context::Background(), 20s);
    (void)StopService(ctx, exe_);
    (void)WaitServiceStopped(ctx, 10s);
    removeAnyService();
  }

  // standin.ini next to the stand-in: where it reports readiness and how it misbehaves.
  void misbehave(const std::string& words) {
    test::WriteTextFile(dir_.file("standin.ini"),
                        "status_file=" + test::ServersDir() + "\\agent-status.json\nmisbehave=" + words + "\n");
  }

  static void removeAnyService() {
    platform::UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    platform::UniqueScHandle svc(OpenServiceW(scm.get(), L"HalvexAgent", SERVICE_ALL_ACCESS));
    if (!svc) return;
    SERVICE_STATUS st;
    ControlService(svc.get(), SERVICE_CONTROL_STOP, &st);
    for (int i = 0; i < 50 && QueryServiceStatus(svc.get(), &st) && st.dwCurrentState != SERVICE_STOPPED; ++i) {
      Sleep(100);
    }
    DeleteService(svc.get());
  }

  static bool serviceExists() {
    platform::UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    return platform::UniqueScHandle(OpenServiceW(scm.get(), L"HalvexAgent", SERVICE_QUERY_STATUS)).get() != nullptr;
  }

  test::TempDir dir_{"agent-install"};
  std::string exe_;
};

TEST_F(ServiceControlTest, FullLifecycleThroughTheAgentSwitches) {
  ASSERT_TRUE(InstallService(bg, exe_, /*delayedAuto=*/true));
  ASSERT_TRUE(serviceExists());

  // Start type automatic; the recovery actions are written.
  auto key = platform::registry::Key::Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\HalvexAgent");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->ReadDword("Start").value_or(0), 2u);
  {
    platform::UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    platform::UniqueScHandle svc(OpenServiceW(scm.get(), L"HalvexAgent", SERVICE_ALL_ACCESS));
    BYTE buffer[1024];
    DWORD needed = 0;
    if (QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof(buffer), &needed)) {
      const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer);
      EXPECT_EQ(fa->dwResetPeriod, 86400u);
      ASSERT_EQ(fa->cActions, 3u);
      for (DWORD i = 0; i < 3; ++i) {
        EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART);
        EXPECT_EQ(fa->lpsaActions[i].Delay, 60000u);
      }
    } else {
      // Wine accepts the recovery actions but does not store them, so they cannot be read back.
      EXPECT_TRUE(platform::RunningUnderWine());
      std::cout << "note: recovery actions not readable under Wine; only their acceptance was checked\n";
    }
    // Wine refuses the non-crash-failures flag and the delayed-start flag (accommodated and
    // logged); on Windows both are written and read back the same way.
  }

  ASSERT_TRUE(StartService(bg, exe_));
  auto running = WaitServiceRunning(bg, 15s);
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_TRUE(isServiceRunning("HalvexAgent"));
  auto pw = WaitRootTxt(Context::Background(), dir_.path(), {.overall = 10s, .pause = 100ms});
  ASSERT_TRUE(pw) << pw.error().Message();
  EXPECT_EQ(pw->size(), 20u);
  auto http = WaitAgentHTTPRunning(Context::Background(), test::ServerPort("agent-status"),
                                   {.overall = 10s, .pause = 100ms, .request = 3s});
  EXPECT_TRUE(http) << http.error().Message();

  ASSERT_TRUE(StopService(bg, exe_));
  auto stopped = WaitServiceStopped(bg, 15s);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_FALSE(isServiceRunning("HalvexAgent"));

  ASSERT_TRUE(RemoveService(bg, exe_));
  EXPECT_FALSE(serviceExists());
}

// What reaches ChangeServiceConfig2W, copied out of the structures it was given.
struct Config2Write {
  DWORD level = 0;
  DWORD resetPeriod = 0;
  bool hasRebootMsg = false;
  bool hasCommand = false;
  std::vector<SC_ACTION> actions;
  BOOL flag = -1;  // the non-crash-failures flag or the delayed-start flag
};

class Config2Recorder {
 public:
  // refuse: levels answered FALSE with ERROR_INVALID_LEVEL, as Wine does.
  explicit Config2Recorder(std::vector<DWORD> refuse = {}) {
    SetServiceConfig2Call([this, refuse](SC_HANDLE, DWORD level, void* info) -> BOOL {
      Config2Write w;
      w.level = level;
      if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
        const auto* fa = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
        w.resetPeriod = fa->dwResetPeriod;
        w.hasRebootMsg = fa->lpRebootMsg != nullptr;
        w.hasCommand = fa->lpCommand != nullptr;
        w.actions.assign(fa->lpsaActions, fa->lpsaActions + fa->cActions);
      } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
        w.flag = static_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
      } else if (level == SERVICE_CONFIG_DELAYED_AUTO_START_INFO) {
        w.flag = static_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(info)->fDelayedAutostart;
      }
      writes.push_back(w);
      if (std::find(refuse.begin(), refuse.end(), level) != refuse.end()) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
      }
      return TRUE;
    });
  }
  ~Config2Recorder() { SetServiceConfig2Call(nullptr); }
  Config2Recorder(const Config2Recorder&) = delete;
  Config2Recorder& operator=(const Config2Recorder&) = delete;

  std::vector<Config2Write> writes;
};

TEST_F(ServiceControlTest, InstallWritesTheRecoveryActionsAndTheDelayedStart) {
  Config2Recorder recorder;
  ASSERT_TRUE(InstallService(bg, exe_, /*delayedAuto=*/true));
  ASSERT_EQ(recorder.writes.size(), 3u);

  const Config2Write& actions = recorder.writes[0];
  EXPECT_EQ(actions.level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS));
  EXPECT_EQ(actions.resetPeriod, 86400u) << "the failure count resets after one day";
  EXPECT_FALSE(actions.hasRebootMsg);
  EXPECT_FALSE(actions.hasCommand);
  ASSERT_EQ(actions.actions.size(), 3u);
  for (const SC_ACTION& a : actions.actions) {
    EXPECT_EQ(a.Type, SC_ACTION_RESTART);
    EXPECT_EQ(a.Delay, 60000u);
  }
  EXPECT_EQ(recorder.writes[1].level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG));
  EXPECT_EQ(recorder.writes[1].flag, TRUE) << "restarts also after a non-crash failure";
  EXPECT_EQ(recorder.writes[2].level, static_cast<DWORD>(SERVICE_CONFIG_DELAYED_AUTO_START_INFO));
  EXPECT_EQ(recorder.writes[2].flag, TRUE);

  // Turning auto-start off (the modify flow) clears the delayed flag with the start type.
  recorder.writes.clear();
  ASSERT_TRUE(setServiceStartType(SERVICE_DEMAND_START, false));
  ASSERT_EQ(recorder.writes.size(), 1u);
  EXPECT_EQ(recorder.writes[0].level, static_cast<DWORD>(SERVICE_CONFIG_DELAYED_AUTO_START_INFO));
  EXPECT_EQ(recorder.writes[0].flag, FALSE);
  auto key = platform::registry::Key::Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\HalvexAgent");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->ReadDword("Start").value_or(0), 3u);
}

TEST_F(ServiceControlTest, InstallWithoutAutoStartLeavesTheStartType) {
  Config2Recorder recorder;
  ASSERT_TRUE(InstallService(bg, exe_, /*delayedAuto=*/false));
  ASSERT_EQ(recorder.writes.size(), 2u) << "no delayed-start write";
  EXPECT_EQ(recorder.writes[0].level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS));
  EXPECT_EQ(recorder.writes[1].level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG));
}

TEST_F(ServiceControlTest, RefusedRecoveryLevels) {
  ASSERT_TRUE(InstallService(bg, exe_, false));
  {
    // Under Wine the refusal of the flag is accommodated and logged; on Windows it is an error.
    Config2Recorder recorder({SERVICE_CONFIG_FAILURE_ACTIONS_FLAG});
    auto sub = logging::Init().LogRing().Subscribe();
    auto st = applyRecoveryActions();
    sub.Unsubscribe();
    if (platform::RunningUnderWine()) {
      ASSERT_TRUE(st) << st.error().Message();
      bool logged = false;
      while (auto e = sub.Queue->TryPop()) {
        if (e->Message != "service config level not supported by Wine; skipped") continue;
        logged = true;
        EXPECT_EQ(e->Attrs["infoLevel"], std::to_string(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG));
        EXPECT_EQ(e->Attrs.count("level"), 0u);
        EXPECT_EQ(e->Level, 4) << "a warning";
      }
      EXPECT_TRUE(logged);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message().rfind("SetRecoveryActionsOnNonCrashFailures: ", 0), 0u);
    }
  }
  // The recovery actions themselves are never accommodated.
  Config2Recorder recorder({SERVICE_CONFIG_FAILURE_ACTIONS});
  auto st = applyRecoveryActions();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "SetRecoveryActions: " + Error::FromWin32(ERROR_INVALID_LEVEL).Message());
}

TEST_F(ServiceControlTest, StartThatDoesNotStayRunningFailsFastWithDetail) {
  misbehave("stop-after-start");
  ASSERT_TRUE(InstallService(bg, exe_, false));
  ASSERT_TRUE(StartService(bg, exe_));
  const auto start = std::chrono::steady_clock::now();
  auto st = WaitServiceRunning(bg, 30s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "service entered Stopped state (did not stay running)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  const std::string detail = FormatServiceFailureDetail(dir_.path());
  EXPECT_EQ(detail.rfind("\n\nSCM state=Stopped win32Exit=1066 serviceExit=17\nagent log:\n", 0), 0u) << detail;
  EXPECT_NE(detail.find("fatal: cannot bind https listener"), std::string::npos) << detail;
}

TEST_F(ServiceControlTest, ServiceThatStaysStoppedTimesOutWithLastState) {
  ASSERT_TRUE(InstallService(bg, exe_, false));
  auto st = WaitServiceRunning(bg, 1200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "service did not reach Running state within 1.2s (last state: Stopped)");
}

TEST_F(ServiceControlTest, WithoutAService) {
  EXPECT_TRUE(StopService(bg, "")) << "empty path goes to the SCM; no service counts as stopped";
  EXPECT_TRUE(StopService(bg, dir_.file("missing\\HalvexAgent.exe")));
  EXPECT_TRUE(WaitServiceStopped(bg, 1s));
  auto running = WaitServiceRunning(bg, 1s);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().Win32Code(), static_cast<std::uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(FormatServiceFailureDetail(dir_.path()), "");
  EXPECT_FALSE(isServiceRunning("HalvexAgent"));
  auto recovery = applyRecoveryActions();
  ASSERT_FALSE(recovery);
  EXPECT_EQ(recovery.error().Message().rfind("open service: ", 0), 0u) << recovery.error().Message();
}

TEST_F(ServiceControlTest, AgentSwitchFailuresAndTheirFallbacks) {
  misbehave("fail-install");
  auto install = InstallService(bg, exe_, false);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().Message().rfind("agent --mode=install failed: exit status 3\n", 0), 0u)
      << install.error().Message();
  EXPECT_NE(install.error().Message().find("simulated failure of --mode=install"), std::string::npos);

  // The Agent refuses to start it; the service manager does.
  misbehave("fail-start,fail-stop");
  ASSERT_TRUE(InstallService(bg, exe_, false));
  ASSERT_TRUE(StartService(bg, exe_));
  ASSERT_TRUE(WaitServiceRunning(bg, 15s));
  ASSERT_TRUE(StopService(bg, exe_)) << "the SCM stops it after the Agent's refusal";
  ASSERT_TRUE(WaitServiceStopped(bg, 15s));
  EXPECT_TRUE(StopService(bg, exe_)) << "a stop refused because it is already stopped is a success";

  misbehave("fail-start,fail-remove");
  auto remove = RemoveService(bg, exe_);
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().Message().rfind("agent --mode=remove: exit status 3\n", 0), 0u);
  misbehave("");
  ASSERT_TRUE(RemoveService(bg, exe_));

  misbehave("fail-start");
  auto start = StartService(bg, exe_);
  ASSERT_FALSE(start) << "no service for the SCM either";
  EXPECT_EQ(start.error().Message().rfind("agent --mode=start failed: exit status 3\n", 0), 0u);
  EXPECT_NE(start.error().Message().find("\nscm start: open service: "), std::string::npos) << start.error().Message();
}

// A context that is cancelled a little after the call began, from another thread, the way the
// page's cancel button or the hub's quit reaches a running operation.
class CancelSoon {
 public:
  explicit CancelSoon(std::chrono::milliseconds after) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    thread_ = std::thread([cancel, after] {
      std::this_thread::sleep_for(after);
      cancel();
    });
  }
  ~CancelSoon() { thread_.join(); }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  std::thread thread_;
};

TEST_F(ServiceControlTest, AHungAgentAndANeverStartingServiceEndWithTheirContext) {
  using Clock = std::chrono::steady_clock;
  // The Agent executable hangs in "--mode=install" (and would for ever): killed on cancel.
  misbehave("hang-install");
  {
    CancelSoon cancel(300ms);
    const auto start = Clock::now();
    auto st = InstallService(cancel.ctx(), exe_, false);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(Error::Kind::Cancelled)) << st.error().Message();
    EXPECT_EQ(st.error().Message().rfind("agent --mode=install failed: context canceled", 0), 0u)
        << st.error().Message();
    EXPECT_LT(took, 300ms + 1s);
  }
  EXPECT_FALSE(isProcessRunning("HalvexAgent.exe")) << "the hung Agent was killed";
  EXPECT_FALSE(serviceExists());

  // Hung in "--mode=stop": no service-manager fallback once the context has ended.
  misbehave("hang-stop");
  {
    CancelSoon cancel(300ms);
    const auto start = Clock::now();
    auto st = StopService(cancel.ctx(), exe_);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(Error::Kind::Cancelled)) << st.error().Message();
    EXPECT_LT(Clock::now() - start, 300ms + 1s);
  }

  // A service that is installed but never starts: the 30 s wait ends with the context.
  misbehave("");
  ASSERT_TRUE(InstallService(bg, exe_, false));
  {
    CancelSoon cancel(300ms);
    const auto start = Clock::now();
    auto st = WaitServiceRunning(cancel.ctx(), 30s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "context canceled");
    EXPECT_LT(Clock::now() - start, 300ms + 1s);
  }
  {
    auto [ctx, stop] = Context::WithTimeout(Context::Background(), 300ms);
    const auto start = Clock::now();
    auto st = WaitServiceRunning(ctx, 30s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(Error::Kind::DeadlineExceeded)) << st.error().Message();
    EXPECT_LT(Clock::now() - start, 300ms + 1s);
  }
  // The same for a stop that never comes: a running service whose stop is not asked for.
  ASSERT_TRUE(StartService(bg, exe_));
  ASSERT_TRUE(WaitServiceRunning(bg, 15s));
  {
    CancelSoon cancel(300ms);
    const auto start = Clock::now();
    auto st = WaitServiceStopped(cancel.ctx(), 45s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(Error::Kind::Cancelled));
    EXPECT_LT(Clock::now() - start, 300ms + 1s);
  }
}

TEST(ServiceNames, StatesAndLimits) {
  const char* names[] = {"Unknown(0)", "Stopped", "StartPending", "StopPending", "Running",
                         "ContinuePending", "PausePending", "Paused", "Unknown(8)"};
  for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(ServiceStateName(i), names[i]);
  EXPECT_EQ(formatLimit(30s), "30s");
  EXPECT_EQ(formatLimit(45s), "45s");
  EXPECT_EQ(formatLimit(250ms), "250ms");
}

}  // namespace
}  // namespace halvex::installer
