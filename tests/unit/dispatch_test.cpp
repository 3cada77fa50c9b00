#include "cmd/toolbox/dispatch.h"

#include <gtest/gtest.h>

#include <set>

namespace halvex::cmd {
namespace {

// Records what mode selection decided instead of running it.
class RecordingHost final : public ModeHost {
 public:
  // Machine state seen by the default path.
  bool portableTakesOver = false;
  int portableExitCode = 0;
  bool hubRunning = false;
  bool toolboxInstalled = false;
  std::set<std::string, std::less<>> heldMutexes;  // names another process holds

  std::vector<std::string> calls;
  std::set<std::string, std::less<>> held;  // names this process holds right now

  int runToolboxSetupAll() override { return record("runToolboxSetupAll"); }
  int runToolboxRepairAll() override { return record("runToolboxRepairAll"); }
  int runToolboxUninstallAll() override { return record("runToolboxUninstallAll"); }
  int runAgentOpAll(std::string_view op) override { return record("runAgentOpAll(" + std::string(op) + ")"); }
  int confirmAndUninstallToolbox() override { return record("confirmAndUninstallToolbox"); }
  int runSilent(const flags& f) override {
    return record(std::string("runSilent") + (f.repair ? "(repair)" : f.modify ? "(modify)" : ""));
  }
  int runApp(std::string_view version, std::string_view mode) override {
    return record("Run(" + std::string(version) + "," + std::string(mode) + ")");
  }
  int runToolbox(std::string_view version, bool open) override {
    return record("RunToolbox(" + std::string(version) + "," + (open ? "open" : "hidden") + ")");
  }
  int runToolboxRepairGUI() override { return record("Run(repair-toolbox)"); }
  int runApplyToolboxUpdate(bool all, std::int64_t parent, std::int64_t exclude) override {
    return record("runApplyToolboxUpdate(" + std::string(all ? "all" : "user") + "," + std::to_string(parent) +
                  "," + std::to_string(exclude) + ")");
  }
  int runLocalToolboxUpdate(std::int64_t parent, bool console) override {
    calls.push_back("runLocalToolboxUpdate(" + std::to_string(parent) + (console ? ",console" : "") + ")");
    return 7;  // its code becomes the process exit code
  }
  std::optional<int> tryRunPortableToolboxUpdate() override {
    calls.push_back("portableCheck");
    return portableTakesOver ? std::optional<int>(portableExitCode) : std::nullopt;
  }
  bool findAndNotifyTray(std::string_view cls, unsigned msg) override {
    calls.push_back("notify(" + std::string(cls) + "," + std::to_string(msg) + ")");
    return hubRunning;
  }
  MutexLease tryAcquireMutex(std::string_view name) override {
    if (heldMutexes.contains(name) || held.contains(name)) return MutexLease();
    held.emplace(name);
    return MutexLease([this, n = std::string(name)] { held.erase(n); });
  }
  installer::InstallState detectInstall() override {
    calls.push_back("detect");
    installer::InstallState s;
    s.ToolboxInstalled = toolboxInstalled;
    return s;
  }

  // The mode decided: the last recorded entry point.
  std::string decision() const { return calls.empty() ? "none" : calls.back(); }
  std::set<std::string, std::less<>> heldDuringRun;

 private:
  int record(std::string what) {
    calls.push_back(std::move(what));
    heldDuringRun = held;
    return 0;
  }
};

struct Row {
  std::vector<std::string> args;
  std::string want;
};

TEST(Dispatch, SwitchRowsInPrecedenceOrder) {
  const Row rows[] = {
      {{"/TOOLBOX_SETUP_ALL", "/AGENT_STOP_ALL"}, "runToolboxSetupAll"},
      {{"/TOOLBOX_REPAIR_ALL", "/TOOLBOX_UNINSTALL_ALL"}, "runToolboxRepairAll"},
      {{"/TOOLBOX_UNINSTALL_ALL", "/APPLY_TOOLBOX_UPDATE_ALL"}, "runToolboxUninstallAll"},
      {{"/APPLY_TOOLBOX_UPDATE_ALL", "/APPLY_TOOLBOX_UPDATE", "/PARENT=12", "/EXCLUDE=34"},
       "runApplyToolboxUpdate(all,12,34)"},
      {{"/APPLY_TOOLBOX_UPDATE", "/UPDATE_ALL", "/PARENT=5"}, "runApplyToolboxUpdate(user,5,0)"},
      {{"/UPDATE_ALL", "/UPDATE", "/PARENT=9"}, "runLocalToolboxUpdate(9,console)"},
      {{"/UPDATE", "/PARENT=9", "/AGENT_INSTALL_ALL"}, "runLocalToolboxUpdate(0,console)"},
      {{"/AGENT_INSTALL_ALL", "/AGENT_REPAIR_ALL"}, "runAgentOpAll(install)"},
      {{"/AGENT_REPAIR_ALL", "/AGENT_UNINSTALL_ALL"}, "runAgentOpAll(repair)"},
      {{"/AGENT_UNINSTALL_ALL", "/AGENT_MODIFY_ALL"}, "runAgentOpAll(uninstall)"},
      {{"/AGENT_MODIFY_ALL", "/AGENT_RECONFIGURE_ALL"}, "runAgentOpAll(modify)"},
      {{"/AGENT_RECONFIGURE_ALL", "/AGENT_START_ALL"}, "runAgentOpAll(reconfigure)"},
      {{"/AGENT_START_ALL", "/AGENT_STOP_ALL"}, "runAgentOpAll(start)"},
      {{"/AGENT_STOP_ALL", "/AGENT_RESTART_ALL"}, "runAgentOpAll(stop)"},
      {{"/AGENT_RESTART_ALL", "/INSTALL_AGENT"}, "runAgentOpAll(restart)"},
      {{"/INSTALL_AGENT", "/TRAY"}, "Run(1.0.9,agent-install)"},
      {{"/S", "/TRAY"}, "RunToolbox(1.0.9,hidden)"},
      {{"--toolbox", "--open"}, "RunToolbox(1.0.9,open)"},
      {{"/s", "/repair"}, "runSilent(repair)"},
      {{"/MODIFY", "/S"}, "runSilent(modify)"},
      {{"/UNINSTALL_TOOLBOX", "/REPAIR_TOOLBOX"}, "confirmAndUninstallToolbox"},
      {{"/REPAIR_TOOLBOX"}, "Run(repair-toolbox)"},
      {{"/MODIFY"}, "Run(repair-toolbox)"},
  };
  for (const auto& row : rows) {
    RecordingHost host;
    host.hubRunning = true;  // switch rows never look for a hub
    dispatch(parseFlags(row.args), "1.0.9", host);
    EXPECT_EQ(host.decision(), row.want) << row.args.front();
    EXPECT_EQ(host.calls.size(), 1u) << row.args.front();
  }
}

TEST(Dispatch, ExitCodeOfUpdateCommandIsKept) {
  RecordingHost host;
  EXPECT_EQ(dispatch(parseFlags({"/UPDATE"}), "1.0.9", host), 7);
}

TEST(Dispatch, TraySwitchHoldsOnlyTrayMutexAndEndsQuietlyWhenHubRuns) {
  RecordingHost host;
  dispatch(parseFlags({"/TRAY"}), "1.0.9", host);
  EXPECT_EQ(host.heldDuringRun, (std::set<std::string, std::less<>>{"HalvexToolboxTrayMutex"}));
  EXPECT_TRUE(host.held.empty()) << "mutex released when the mode returns";

  RecordingHost busy;
  busy.hubRunning = true;
  busy.heldMutexes = {"HalvexToolboxTrayMutex"};
  EXPECT_EQ(dispatch(parseFlags({"/TRAY"}), "1.0.9", busy), 0);
  EXPECT_TRUE(busy.calls.empty()) << "the running hub is not notified";
}

TEST(Dispatch, DefaultPath) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool installed, hub, portable;
    std::set<std::string, std::less<>> othersHold;
    std::vector<std::string> wantCalls;
  } cases[] = {
      {"not installed", {}, false, false, false, {},
       {"portableCheck", "notify(HalvexToolboxTrayWnd,32770)", "detect", "Run(1.0.9,install)"}},
      {"installed, no hub", {}, true, false, false, {},
       {"portableCheck", "notify(HalvexToolboxTrayWnd,32770)", "detect", "RunToolbox(1.0.9,open)"}},
      {"hub running", {}, true, true, false, {}, {"portableCheck", "notify(HalvexToolboxTrayWnd,32770)"}},
      {"portable package takes over", {}, true, true, true, {}, {"portableCheck"}},
      {"installer window open elsewhere", {}, false, false, false, {"HalvexToolboxInstallerMutex"},
       {"portableCheck", "notify(HalvexToolboxTrayWnd,32770)"}},
      {"installed, hub mutex held", {}, true, false, false, {"HalvexToolboxTrayMutex"},
       {"portableCheck", "notify(HalvexToolboxTrayWnd,32770)", "detect"}},
      {"repair skips hand-over even with a hub", {"/REPAIR"}, true, true, true, {},
       {"detect", "Run(1.0.9,repair)"}},
      {"uninstall without /S", {"/uninstall"}, true, true, false, {}, {"detect", "Run(1.0.9,uninstall)"}},
      {"--tray in capitals is ignored", {"--TRAY"}, false, false, false, {},
       {"portableCheck", "notify(HalvexToolboxTrayWnd,32770)", "detect", "Run(1.0.9,install)"}},
      {"--open alone is ignored", {"--open"}, true, false, false, {},
       {"portableCheck", "notify(HalvexToolboxTrayWnd,32770)", "detect", "RunToolbox(1.0.9,open)"}},
  };
  for (const auto& c : cases) {
    RecordingHost host;
    host.toolboxInstalled = c.installed;
    host.hubRunning = c.hub;
    host.portableTakesOver = c.portable;
    host.heldMutexes = c.othersHold;
    EXPECT_EQ(dispatch(parseFlags(c.args), "1.0.9", host), 0) << c.name;
    EXPECT_EQ(host.calls, c.wantCalls) << c.name;
    EXPECT_TRUE(host.held.empty()) << c.name << ": every mutex is released on return";
  }
}

TEST(Dispatch, DefaultPathHubHoldsBothMutexes) {
  RecordingHost host;
  host.toolboxInstalled = true;
  dispatch(flags{}, "1.0.9", host);
  EXPECT_EQ(host.heldDuringRun,
            (std::set<std::string, std::less<>>{"HalvexToolboxInstallerMutex", "HalvexToolboxTrayMutex"}));
}

TEST(Dispatch, ANewerPackageEndsTheProcessWithTheUpdatesCode) {
  for (int code : {0, 1, 2, 6, 3}) {
    RecordingHost host;
    host.toolboxInstalled = true;
    host.portableTakesOver = true;
    host.portableExitCode = code;
    EXPECT_EQ(dispatch(flags{}, "1.0.9", host), code);
    EXPECT_EQ(host.calls, std::vector<std::string>{"portableCheck"}) << "no hub, no window";
  }
}

}  // namespace
}  // namespace halvex::cmd
