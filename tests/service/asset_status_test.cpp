// Asset status of the real machine: the stand-in Agent as the "HalvexAgent" service under Wine's
// service manager (running, stopped, missing, found only as a process), the Manager through its
// uninstall entry, and the newest releases from the local mirror (both regions).
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>

#include "installer/assets.h"
#include "installer/registry_records.h"
#include "installer/service_control.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "support/agent_machine.h"
#include "support/mirror.h"
#include "support/test_env.h"

namespace halvex {
namespace {

using namespace std::chrono_literals;
namespace reg = platform::registry;

constexpr std::string_view kManagerKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HalvexManagerTest";

class AssetStatusMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RemoveAgentFromMachine();
    removeManager();
    test::MirrorEndpoints::SetRegion("global");
    exe_ = dir_.file("HalvexAgent.exe");
    test::CopyFileOrFail(test::FixturePath("stand_in_agent.exe"), exe_);
    test::WriteStandInSettings(dir_.path());
  }
  void TearDown() override {
    test::RemoveAgentFromMachine();
    removeManager();
    test::MirrorEndpoints::SetRegion("");
  }

  static void removeManager() { (void)reg::DeleteTree(HKEY_LOCAL_MACHINE, kManagerKey); }
  void writeManager(const std::string& version) {
    auto key = reg::Key::Create(HKEY_LOCAL_MACHINE, kManagerKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteString("DisplayName", "Halvex Manager"));
    ASSERT_TRUE(key->WriteString("DisplayVersion", version));
    ASSERT_TRUE(key->WriteString("InstallLocation", managerDir_.path()));
    ASSERT_TRUE(key->WriteString("DisplayIcon", managerDir_.file("HalvexManager.exe") + ",0"));
  }

  static installer::AssetStatus fetch(std::string_view name) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    for (auto& s : installer::FetchAllAssetStatuses(ctx)) {
      if (s.Name == name) return s;
    }
    ADD_FAILURE() << "no status for " << name;
    return {};
  }
  static installer::AssetStatus local(std::string_view name) {
    for (auto& s : installer::FetchAllLocalStatuses()) {
      if (s.Name == name) return s;
    }
    ADD_FAILURE() << "no status for " << name;
    return {};
  }

  test::MirrorEndpoints mirror_;
  test::TempDir dir_{"asset-agent"};
  test::TempDir managerDir_{"asset-manager"};
  std::string exe_;
};

TEST_F(AssetStatusMachine, AgentRunningStoppedAndMissingWithTheMirrorsVersion) {
  ASSERT_TRUE(installer::WriteUninstallKeys(dir_.path(), "2.4.0"));
  ASSERT_TRUE(installer::InstallService(exe_, /*delayedAuto=*/false));
  ASSERT_TRUE(installer::StartService(exe_));
  ASSERT_TRUE(installer::WaitServiceRunning(30s));

  // Installed and running; the mirror publishes 2.4.1 for "global": an update is available.
  installer::AssetStatus agent = fetch("HalvexAgent");
  EXPECT_TRUE(agent.Installed);
  EXPECT_TRUE(agent.Running);
  EXPECT_EQ(agent.InstallDir, dir_.path());
  EXPECT_EQ(agent.InstalledVersion, "2.4.0");
  EXPECT_EQ(agent.LatestVersion, "2.4.1");
  EXPECT_TRUE(agent.Available);
  EXPECT_TRUE(agent.NeedsUpdate);
  EXPECT_TRUE(agent.HasService);
  EXPECT_FALSE(agent.NeedsReconfigure);
  ASSERT_EQ(agent.Buttons.size(), 1u);

  // Stopped: a local poll sees it, and keeps the version it learned.
  ASSERT_TRUE(installer::StopService(exe_));
  ASSERT_TRUE(installer::WaitServiceStopped(30s));
  agent = local("HalvexAgent");
  EXPECT_TRUE(agent.Installed);
  EXPECT_FALSE(agent.Running);
  EXPECT_EQ(agent.LatestVersion, "2.4.1");
  EXPECT_TRUE(agent.NeedsUpdate);

  // The uninstall entry gone, the service still registered: found through its service and
  // queried for running although it is not "installed".
  ASSERT_TRUE(reg::DeleteTree(HKEY_LOCAL_MACHINE, installer::kAgentUninstallKey));
  ASSERT_TRUE(installer::StartService(exe_));
  ASSERT_TRUE(installer::WaitServiceRunning(30s));
  agent = local("HalvexAgent");
  EXPECT_FALSE(agent.Installed);
  EXPECT_TRUE(agent.NeedsReconfigure);
  EXPECT_TRUE(agent.Running);
  EXPECT_FALSE(agent.NeedsUpdate);

  // Missing altogether.
  test::RemoveAgentFromMachine();
  agent = fetch("HalvexAgent");
  EXPECT_FALSE(agent.Installed);
  EXPECT_FALSE(agent.Running);
  EXPECT_FALSE(agent.NeedsReconfigure);
  EXPECT_EQ(agent.InstalledVersion, "");
  EXPECT_EQ(agent.LatestVersion, "2.4.1");
  EXPECT_FALSE(agent.NeedsUpdate);
}

TEST_F(AssetStatusMachine, AnAgentProcessCountsAsRunningWhenTheServiceDoesNot) {
  ASSERT_TRUE(installer::WriteUninstallKeys(dir_.path(), "2.4.1"));  // entry, but no service
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const std::string sleeper = dir_.file("HalvexAgent.exe");
  test::CopyFileOrFail(test::FixturePath("sleeper.exe"), sleeper);
  std::wstring line = L"\"" + platform::ToUtf16Lossy(sleeper) + L"\"";
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  installer::AssetStatus agent = local("HalvexAgent");
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(agent.Installed);
  EXPECT_TRUE(agent.Running);
}

TEST_F(AssetStatusMachine, ManagerPresentAbsentAndTheRegionsManifest) {
  installer::AssetStatus manager = fetch("HalvexManager");
  EXPECT_FALSE(manager.Installed);
  EXPECT_EQ(manager.LatestVersion, "1.8.0");
  EXPECT_TRUE(manager.Available);
  EXPECT_FALSE(manager.NeedsUpdate);
  EXPECT_FALSE(manager.HasService);
  EXPECT_TRUE(manager.Buttons.empty());

  writeManager("1.7.5");
  manager = fetch("HalvexManager");
  EXPECT_TRUE(manager.Installed);
  EXPECT_EQ(manager.InstallDir, managerDir_.path());
  EXPECT_EQ(manager.InstalledVersion, "1.7.5");
  EXPECT_FALSE(manager.Running);
  EXPECT_TRUE(manager.NeedsUpdate);

  // The region is read afresh at every lookup: "russia" publishes 1.7.5 and Agent 2.3.9.
  test::MirrorEndpoints::SetRegion("russia");
  manager = fetch("HalvexManager");
  EXPECT_EQ(manager.LatestVersion, "1.7.5");
  EXPECT_FALSE(manager.NeedsUpdate);
  EXPECT_EQ(fetch("HalvexAgent").LatestVersion, "2.3.9");
}

TEST_F(AssetStatusMachine, AFailingReleaseServiceKeepsTheLastGoodVersion) {
  EXPECT_EQ(fetch("HalvexAgent").LatestVersion, "2.4.1");
  test::MirrorEndpoints broken("status-503");
  const installer::AssetStatus agent = fetch("HalvexAgent");
  EXPECT_EQ(agent.LatestVersion, "2.4.1");
  EXPECT_TRUE(agent.Available);
}

}  // namespace
}  // namespace halvex
