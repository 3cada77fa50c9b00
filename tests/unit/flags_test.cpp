#include "cmd/toolbox/flags.h"

#include <gtest/gtest.h>

namespace halvex::cmd {
namespace {

TEST(ParseFlags, SlashSwitchesIgnoreCaseButMustMatchWholeArgument) {
  const flags f = parseFlags({"/s", "/Repair", "/tray", "/Sx", "/REPAIRS", "/agent_stop_all"});
  EXPECT_TRUE(f.silent);
  EXPECT_TRUE(f.repair);
  EXPECT_TRUE(f.tray);
  EXPECT_TRUE(f.agentStopAll);
  EXPECT_FALSE(f.modify);
}

TEST(ParseFlags, DashSwitchesAreCaseSensitive) {
  EXPECT_TRUE(parseFlags({"--tray"}).tray);
  EXPECT_TRUE(parseFlags({"--toolbox"}).tray);
  EXPECT_TRUE(parseFlags({"--open"}).open);
  EXPECT_EQ(parseFlags({"--TRAY", "--Open", "-tray", "tray"}), flags{});
}

TEST(ParseFlags, EverySwitchSetsItsOwnField) {
  const struct {
    const char* arg;
    bool flags::*field;
  } cases[] = {
      {"/TOOLBOX", &flags::tray},
      {"/MODIFY", &flags::modify},
      {"/UNINSTALL", &flags::uninstall},
      {"/UNINSTALL_TOOLBOX", &flags::uninstallToolbox},
      {"/REPAIR_TOOLBOX", &flags::repairToolbox},
      {"/TOOLBOX_SETUP_ALL", &flags::toolboxSetupAll},
      {"/TOOLBOX_REPAIR_ALL", &flags::toolboxRepairAll},
      {"/TOOLBOX_UNINSTALL_ALL", &flags::toolboxUninstallAll},
      {"/APPLY_TOOLBOX_UPDATE", &flags::applyToolboxUpdate},
      {"/APPLY_TOOLBOX_UPDATE_ALL", &flags::applyToolboxUpdateAll},
      {"/UPDATE", &flags::update},
      {"/UPDATE_ALL", &flags::updateAll},
      {"/INSTALL_AGENT", &flags::installAgent},
      {"/AGENT_INSTALL_ALL", &flags::agentInstallAll},
      {"/AGENT_REPAIR_ALL", &flags::agentRepairAll},
      {"/AGENT_UNINSTALL_ALL", &flags::agentUninstallAll},
      {"/AGENT_MODIFY_ALL", &flags::agentModifyAll},
      {"/AGENT_RECONFIGURE_ALL", &flags::agentReconfigureAll},
      {"/AGENT_START_ALL", &flags::agentStartAll},
      {"/AGENT_STOP_ALL", &flags::agentStopAll},
      {"/AGENT_RESTART_ALL", &flags::agentRestartAll},
  };
  for (const auto& c : cases) {
    flags want;
    want.*c.field = true;
    EXPECT_EQ(parseFlags({c.arg}), want) << c.arg;
  }
}

TEST(ParseFlags, ValueSwitches) {
  const struct {
    std::vector<std::string> args;
    std::int64_t parent;
    std::int64_t exclude;
  } numbers[] = {
      {{"/PARENT=1234"}, 1234, 0},
      {{"/parent=  -7"}, -7, 0},
      {{"/PARENT=42abc"}, 42, 0},
      {{"/PARENT=abc"}, 0, 0},
      {{"/PARENT=5", "/PARENT=x"}, 5, 0},        // unreadable keeps the current value
      {{"/PARENT=5", "/PARENT=6"}, 6, 0},        // the later value wins
      {{"/EXCLUDE=+99", "/PARENT="}, 0, 99},
      {{"/PARENT=99999999999999999999"}, 0, 0},  // out of range reads as nothing
  };
  for (const auto& c : numbers) {
    const flags f = parseFlags(c.args);
    EXPECT_EQ(f.parentPID, c.parent) << c.args.front();
    EXPECT_EQ(f.excludePID, c.exclude) << c.args.front();
  }

  const flags f = parseFlags({"/dir=\"C:\\Games\\Halvex Agent\"", "/AutoStart=YES", "/LOG=\"\"\"c:\\x.log\""});
  EXPECT_EQ(f.dir, "C:\\Games\\Halvex Agent");
  EXPECT_EQ(f.autoStart, "yes");
  EXPECT_EQ(f.logPath, "c:\\x.log");
  EXPECT_EQ(parseFlags({"/DIR=c:\\lower\\Case"}).dir, "c:\\lower\\Case");
  EXPECT_EQ(parseFlags({"/DIR=\"\""}).dir, "");
  EXPECT_EQ(parseFlags({"/DIR=C:\\Ünïcode\\Pfad"}).dir, "C:\\Ünïcode\\Pfad");
}

TEST(ParseFlags, BrowserHostWithAndWithoutAnAddressFile) {
  const flags bare = parseFlags({"/browser_host"});
  EXPECT_TRUE(bare.browserHost);
  EXPECT_EQ(bare.browserHostFile, "");
  const flags named = parseFlags({"/TRAY", "/BROWSER_HOST=\"C:\\Temp\\addr.txt\""});
  EXPECT_TRUE(named.browserHost);
  EXPECT_TRUE(named.tray);
  EXPECT_EQ(named.browserHostFile, "C:\\Temp\\addr.txt");
  EXPECT_FALSE(parseFlags({"/BROWSER_HOSTS"}).browserHost);
}

TEST(ParseFlags, UnknownArgumentsAreIgnored) {
  EXPECT_EQ(parseFlags({"hello", "/NOPE", "/DIRX=1", "-S", ""}), flags{});
}

}  // namespace
}  // namespace halvex::cmd
