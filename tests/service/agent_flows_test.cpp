// The Agent modify, reconfigure and uninstall flows in this process, against Wine's service
// manager and registry, with the stand-in Agent and a short pause after stopping the service.
#include "installer/agent_flows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <tuple>

#include "installer/detect.h"
#include "installer/operation.h"
#include "installer/registry_records.h"
#include "logging/logger.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "support/agent_machine.h"
#include "support/stand_ins.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

using namespace std::chrono_literals;
using platform::registry::Key;
using Step = std::tuple<std::string, double, std::string>;

struct Outcome {
  std::vector<Step> steps;
  Status result;
};

Outcome drain(Operation op) {
  Outcome out;
  while (auto ev = op.progress->Pop()) out.steps.emplace_back(ev->Step, ev->Pct, ev->Message);
  out.result = op.AwaitResult();
  return out;
}

const AgentFlowPauses kShortPause{.afterStop = 300ms};

std::string runValue(HKEY root, std::string_view name) {
  auto key = Key::Open(root, kRunKey);
  return key ? key->ReadString(name).value_or("") : "";
}

void setRunValues() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    auto key = Key::Create(root, kRunKey, KEY_SET_VALUE);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteString(kToolboxRunValue, "\"C:\\old\\HalvexToolbox.exe\" --tray"));
    ASSERT_TRUE(key->WriteString(kLegacyRunValue, "C:\\old\\systray.exe"));
  }
}

std::string logText() {
  logging::Logger* logger = logging::DefaultLogger();
  return logger ? test::ReadTextFile(logger->LogFilePath()) : std::string();
}

class AgentFlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Init();
    test::RemoveAgentFromMachine();
  }
  void TearDown() override {
    test::RemoveAgentFromMachine();
    (void)DeleteToolboxRunKey();
  }
  test::TempDir dir_{"agent-flows"};
};

TEST_F(AgentFlowsTest, ModifySwitchesStartTypeAndRunValueAndRestartsTheService) {
  const std::string dir = dir_.file("Agent");
  test::RegisterStandInService(dir);
  ASSERT_EQ(test::RunStandIn(dir, "--mode=start"), 0u);
  ASSERT_TRUE(test::WaitForAgentServiceState(SERVICE_RUNNING, 15'000));
  setRunValues();
  auto self = platform::CurrentExecutablePath();
  ASSERT_TRUE(self);

  Options opts;
  opts.InstallDir = dir;
  opts.AutoStart = true;
  opts.ToolboxMode = true;  // per user: the Run value goes to HKCU, for this executable
  opts.Port = 9999;         // never read: the Agent keeps its configured port
  Outcome on = drain(StartOperation(Context::Background(), runModifyWith, opts, kShortPause));
  ASSERT_TRUE(on.result) << on.result.error().Message();
  EXPECT_EQ(on.steps, (std::vector<Step>{{"service", 20, "Stopping service…"},
                                         {"service", 50, "Reconfiguring service…"},
                                         {"service", 75, "Restarting service…"},
                                         {"done", 100, "Modification applied."}}));
  EXPECT_EQ(test::AgentServiceStartValue(), 2u);
  EXPECT_EQ(runValue(HKEY_CURRENT_USER, kToolboxRunValue), "\"" + *self + "\" --tray");
  EXPECT_EQ(runValue(HKEY_LOCAL_MACHINE, kToolboxRunValue), "\"C:\\old\\HalvexToolbox.exe\" --tray")
      << "only the chosen hive is written";
  EXPECT_TRUE(test::WaitForAgentServiceState(SERVICE_RUNNING, 15'000)) << "started again";
  EXPECT_FALSE(platform::FileExists(platform::PathJoin(dir, "config.toml"))) << "modify writes no configuration";

  // For all users the Run value names a copy only administrators can change, never this program.
  opts.AllUsers = true;
  Outcome machine = drain(StartOperation(Context::Background(), runModifyWith, opts, kShortPause));
  ASSERT_TRUE(machine.result) << machine.result.error().Message();
  EXPECT_EQ(runValue(HKEY_LOCAL_MACHINE, kToolboxRunValue),
            "\"" + platform::PathJoin(dir, "HalvexToolbox.exe") + "\" --tray");
  EXPECT_TRUE(platform::FileExists(platform::PathJoin(dir, "HalvexToolbox.exe")));

  opts.AutoStart = false;
  opts.ToolboxMode = false;
  Outcome off = drain(StartOperation(Context::Background(), runModifyWith, opts, kShortPause));
  ASSERT_TRUE(off.result) << off.result.error().Message();
  EXPECT_EQ(test::AgentServiceStartValue(), 3u);
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    EXPECT_EQ(runValue(root, kToolboxRunValue), "");
    EXPECT_EQ(runValue(root, kLegacyRunValue), "");
  }
  EXPECT_TRUE(test::WaitForAgentServiceState(SERVICE_RUNNING, 15'000));
}

TEST_F(AgentFlowsTest, ModifyWithoutAServiceFailsAtTheStartTypeAndSaysNoMore) {
  Options opts;
  opts.InstallDir = dir_.file("nowhere");
  Outcome out = drain(StartOperation(Context::Background(), runModifyWith, opts, kShortPause));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().Message().rfind("set service start type: open service: ", 0), 0u)
      << out.result.error().Message();
  EXPECT_EQ(out.steps, (std::vector<Step>{{"service", 20, "Stopping service…"},
                                          {"service", 50, "Reconfiguring service…"}}))
      << "no service counts as stopped; a failed flow sends no done event";
}

// Reconfigure registers an Agent that exists only as a service; the service itself is not
// touched, so it need not even run.
TEST_F(AgentFlowsTest, ReconfigureRegistersAServiceOnlyAgent) {
  const std::string dir = dir_.file("Agent");
  test::RegisterStandInService(dir);
  // The stand-in carries no version resource; the fixture with "v2.4.1.0" plays the executable.
  test::CopyFileOrFail(test::FixturePath("version_string.exe"), platform::PathJoin(dir, "HalvexAgent.exe"));
  ASSERT_TRUE(DetectInstall().NeedsReconfigure);

  struct Case {
    const char* name;
    std::string requested;
    std::string wantLocation;
    bool warns;
  };
  const std::string upper = dir.substr(0, dir.size() - 5) + "AGENT";
  const Case cases[] = {
      {"no request: the service's folder", "", dir, false},
      {"same folder in other letter case: the requested spelling", upper, upper, false},
      {"same folder with a trailing separator: the requested spelling", dir + "\\", dir + "\\", false},
      {"another folder: the service's folder and a warning", dir_.file("Elsewhere"), dir, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::registry::DeleteTree(HKEY_LOCAL_MACHINE, kAgentUninstallKey));
    const size_t logBefore = logText().size();
    Outcome out = drain(RunAgentReconfigure(Context::Background(), c.requested));
    ASSERT_TRUE(out.result) << out.result.error().Message();
    EXPECT_EQ(out.steps, (std::vector<Step>{{"prepare", 10, "Locating Halvex Agent service…"},
                                            {"registry", 60, "Registering application…"},
                                            {"done", 100, "Halvex Agent 2.4.1 registered successfully."}}));
    auto entry = Key::Open(HKEY_LOCAL_MACHINE, kAgentUninstallKey);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->ReadString("InstallLocation").value_or(""), c.wantLocation);
    EXPECT_EQ(entry->ReadString("DisplayVersion").value_or(""), "2.4.1");
    const std::string newLog = logText().substr(logBefore);
    EXPECT_EQ(newLog.find("reconfigure: installDir differs from service ImagePath; using service path") !=
                  std::string::npos,
              c.warns)
        << newLog;
  }
  const InstallState st = DetectInstall();
  EXPECT_TRUE(st.Installed);
  EXPECT_FALSE(st.NeedsReconfigure);
  EXPECT_EQ(test::AgentServiceState(), static_cast<DWORD>(SERVICE_STOPPED)) << "the service is not touched";
}

TEST_F(AgentFlowsTest, ReconfigureFailuresWriteNoEntry) {
  const std::string dir = dir_.file("Agent");
  const std::string exe = platform::PathJoin(dir, "HalvexAgent.exe");

  Outcome noService = drain(RunAgentReconfigure(Context::Background(), dir));
  ASSERT_FALSE(noService.result);
  EXPECT_EQ(noService.result.error().Message().rfind("Halvex Agent service not found: ", 0), 0u)
      << noService.result.error().Message();

  test::RegisterStandInService(dir);
  test::CopyFileOrFail(test::FixturePath("version_none.exe"), exe);
  Outcome noVersion = drain(RunAgentReconfigure(Context::Background(), dir));
  ASSERT_FALSE(noVersion.result);
  EXPECT_EQ(noVersion.result.error().Message(), "could not read agent version from " + exe);
  EXPECT_EQ(noVersion.steps, (std::vector<Step>{{"prepare", 10, "Locating Halvex Agent service…"}}));

  ASSERT_TRUE(DeleteFileW(platform::ToUtf16Lossy(exe).c_str()));
  Outcome noBinary = drain(RunAgentReconfigure(Context::Background(), ""));
  ASSERT_FALSE(noBinary.result);
  EXPECT_EQ(noBinary.result.error().Message(), "agent binary not found at " + exe);
  EXPECT_FALSE(AgentARPExists());
}

// Without an install directory there is no executable to name: an Agent executable in the
// current folder must not be run for the service (it would stop and remove whatever service
// it was told to).
TEST_F(AgentFlowsTest, UninstallWithoutADirectoryRunsNoAgentFromTheCurrentFolder) {
  test::RegisterStandInService(dir_.file("Agent"));
  const std::string decoy = dir_.file("cwd");
  CreateDirectoryW(platform::ToUtf16Lossy(decoy).c_str(), nullptr);
  test::CopyFileOrFail(test::FixturePath("stand_in_agent.exe"), platform::PathJoin(decoy, "HalvexAgent.exe"));
  wchar_t old[MAX_PATH * 2];
  GetCurrentDirectoryW(MAX_PATH * 2, old);
  ASSERT_TRUE(SetCurrentDirectoryW(platform::ToUtf16Lossy(decoy).c_str()));
  test::StandInNetsh netsh;
  Outcome out = drain(StartOperation(
      Context::Background(),
      [](const Context& c, ProgressQueue& q) { return runUninstallWith(c, "", q, kShortPause); }));
  SetCurrentDirectoryW(old);

  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().Message().rfind("delete agent uninstall keys: ", 0), 0u)
      << out.result.error().Message();
  EXPECT_EQ(out.steps, (std::vector<Step>{{"service", 15, "Stopping service…"},
                                          {"service", 35, "Service binary not found; cleaning registry…"},
                                          {"firewall", 55, "Removing firewall rules…"},
                                          {"registry", 70, "Cleaning up…"}}));
  EXPECT_TRUE(test::AgentServiceExists()) << "no service call was made";
}

}  // namespace
}  // namespace halvex::installer
