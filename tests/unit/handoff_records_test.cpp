// The JSON of the hand-off records, the verdict on a finished helper, and the command line of a
// de-elevated start: pure logic, no files.
#include <gtest/gtest.h>

#include "installer/handoff.h"
#include "platform/elevation.h"

namespace halvex::installer {
namespace {

TEST(HandoffRecords, PendingAgentOpWritesEveryKeyInOrder) {
  const PendingAgentOp rec{.Op = "install",
                           .InstallDir = "C:\\Program Files\\Agent",
                           .AutoStart = true,
                           .ToolboxMode = false,
                           .AllUsers = true,
                           .Port = 8443,
                           .InteractiveProcesses = true,
                           .WindowsUser = "gamer",
                           .DeploymentsDir = "D:\\deploy",
                           .CachedAgentExePath = "C:\\Temp\\halvex_agent_setup.exe",
                           .AgentVersion = "2.4.1",
                           .AgentHash = "ab12"};
  EXPECT_EQ(encodePendingAgentOp(rec).value(),
            R"({"op":"install","installDir":"C:\\Program Files\\Agent","autoStart":true,"toolboxMode":false,)"
            R"("allUsers":true,"port":8443,"interactiveProcesses":true,"windowsUser":"gamer",)"
            R"("deploymentsDir":"D:\\deploy","cachedAgentExePath":"C:\\Temp\\halvex_agent_setup.exe",)"
            R"("agentVersion":"2.4.1","agentHash":"ab12"})");
  // Empty texts are written too: only the result record omits keys.
  EXPECT_EQ(encodePendingAgentOp({}).value(),
            R"({"op":"","installDir":"","autoStart":false,"toolboxMode":false,"allUsers":false,"port":0,)"
            R"("interactiveProcesses":false,"windowsUser":"","deploymentsDir":"","cachedAgentExePath":"",)"
            R"("agentVersion":"","agentHash":""})");
  EXPECT_EQ(decodePendingAgentOp(encodePendingAgentOp(rec).value()).value(), rec);
}

TEST(HandoffRecords, ToolboxRecordsKeepTheirKeyOrder) {
  EXPECT_EQ(encodePendingToolboxSetup({.CreateStartMenu = false, .ParentPid = 4242}).value(),
            R"({"createStartMenu":false,"parentPid":4242})");
  const PendingToolboxUpdate update{.StagedPath = "C:\\u\\HalvexToolbox.exe",
                                    .TargetDir = "C:\\t",
                                    .Version = "1.1.0",
                                    .AllUsers = true,
                                    .ParentPid = 7};
  EXPECT_EQ(encodePendingToolboxUpdate(update).value(),
            R"({"stagedPath":"C:\\u\\HalvexToolbox.exe","targetDir":"C:\\t","version":"1.1.0","allUsers":true,)"
            R"("parentPid":7})");
  EXPECT_EQ(decodePendingToolboxUpdate(encodePendingToolboxUpdate(update).value()).value(), update);
}

TEST(HandoffRecords, ResultOmitsEmptyTexts) {
  const struct {
    ElevatedResult rec;
    const char* json;
  } cases[] = {
      {{.Ok = true}, R"({"ok":true})"},
      {{.Ok = false, .Error = "install agent: boom"}, R"({"ok":false,"error":"install agent: boom"})"},
      {{.Ok = true, .RootPassword = "s3cr\"t"}, R"({"ok":true,"rootPassword":"s3cr\"t"})"},
      {{}, R"({"ok":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeElevatedResult(c.rec).value(), c.json);
    EXPECT_EQ(decodeElevatedResult(c.json).value(), c.rec) << c.json;
  }
}

TEST(HandoffRecords, DecodingIgnoresUnknownKeysAndKeepsDefaultsForMissingOnes) {
  const auto op = decodePendingAgentOp(R"({"port":8090,"future":{"x":[1,2]},"installDir":null})").value();
  EXPECT_EQ(op, (PendingAgentOp{.Port = 8090}));
  // An empty object still asks for the Start Menu shortcut.
  EXPECT_EQ(decodePendingToolboxSetup("{}").value(), (PendingToolboxSetup{.CreateStartMenu = true, .ParentPid = 0}));
  const auto install = decodePendingInstall(R"({"installDir":"C:\\A","agentVersion":"2.0","agentHash":"x"})").value();
  EXPECT_EQ(install, (PendingInstall{.InstallDir = "C:\\A", .AgentVersion = "2.0"}));
}

TEST(HandoffRecords, DecodingFailsOnBrokenJsonAndWrongTypes) {
  const struct {
    const char* json;
    const char* want;  // text the error starts with
  } cases[] = {
      {"{\"op\":\"stop\"", "parse error"},
      {"", "parse error"},
      {"[1,2]", "not a JSON object"},
      {R"({"port":"8090"})", "\"port\" is not an integer"},
      {R"({"port":80.5})", "\"port\" is not an integer"},
      {R"({"port":4294967296})", "\"port\" is not an integer in range"},
      {R"({"autoStart":"yes"})", "\"autoStart\" is not a boolean"},
      {R"({"op":7})", "\"op\" is not a string"},
  };
  for (const auto& c : cases) {
    auto rec = decodePendingAgentOp(c.json);
    ASSERT_FALSE(rec) << c.json;
    EXPECT_EQ(rec.error().Message().rfind(c.want, 0), 0u) << c.json << " -> " << rec.error().Message();
  }
  EXPECT_FALSE(decodePendingToolboxSetup(R"({"parentPid":-1.5})"));
  EXPECT_FALSE(decodeElevatedResult(R"({"ok":"true"})"));
}

TEST(HandoffRecords, TextThatIsNotUtf8CannotBeEncoded) {
  auto json = encodePendingAgentOp({.InstallDir = std::string("C:\\\xff")});
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().Message().rfind("encode: ", 0), 0u) << json.error().Message();
}

TEST(ElevatedHelperFailed, Verdicts) {
  const struct {
    std::uint32_t code;
    bool ok;
    const char* error;
    HelperVerdict want;
  } cases[] = {
      {0, true, "", {false, ""}},
      {0, false, "", {false, ""}},  // no result file: the exit code decides
      {0, false, "install agent: boom", {true, "install agent: boom"}},
      {0, true, "odd but ok", {false, ""}},
      {1, false, "", {true, "Elevated operation failed (exit code 1)."}},
      {1, false, "read pending agent op: parse", {true, "read pending agent op: parse"}},
      {1, true, "", {true, "Elevated operation failed (exit code 1)."}},
      {3221225477u, false, "", {true, "Elevated operation failed (exit code 3221225477)."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ElevatedHelperFailed(c.code, c.ok, c.error, "pw"), c.want) << c.code << " " << c.error;
  }
}

TEST(BuildCmdLine, QuotesOnlyWhatNeedsIt) {
  const struct {
    std::string exe;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"C:\\Program Files\\Halvex\\HalvexToolbox.exe", {"--tray", "--open"},
       "\"C:\\Program Files\\Halvex\\HalvexToolbox.exe\" --tray --open"},
      {"C:\\Halvex\\HalvexToolbox.exe", {"/TRAY"}, "C:\\Halvex\\HalvexToolbox.exe /TRAY"},
      {"C:\\a.exe", {"say \"hi\""}, "C:\\a.exe \"say \\\"hi\\\"\""},
      {"C:\\a.exe", {"a\tb"}, "C:\\a.exe \"a\tb\""},
      {"C:\\a.exe", {"C:\\x\\y"}, "C:\\a.exe C:\\x\\y"},
      {"C:\\a.exe", {}, "C:\\a.exe"},
      // Beyond what this program passes: the line still splits back into the same arguments.
      {"C:\\a.exe", {"C:\\dir with blank\\"}, "C:\\a.exe \"C:\\dir with blank\\\\\""},
      {"C:\\a.exe", {""}, "C:\\a.exe \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::buildCmdLine(c.exe, c.args), c.want);
}

}  // namespace
}  // namespace halvex::installer
