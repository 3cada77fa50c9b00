// The Agent executable's switches, files and endpoint as the Toolbox names them.
#include "installer/agent_exe.h"

#include <gtest/gtest.h>

namespace halvex::installer {
namespace {

TEST(AgentExe, SwitchArguments) {
  EXPECT_EQ(AgentSwitchArg(AgentSwitch::Install), "--mode=install");
  EXPECT_EQ(AgentSwitchArg(AgentSwitch::Start), "--mode=start");
  EXPECT_EQ(AgentSwitchArg(AgentSwitch::Stop), "--mode=stop");
  EXPECT_EQ(AgentSwitchArg(AgentSwitch::Remove), "--mode=remove");
  EXPECT_EQ(AgentSwitchArg(AgentSwitch::PrintConfig), "--print-config=true");
}

TEST(AgentExe, FilesInTheInstallDirectory) {
  for (const char* dir : {"C:\\Program Files\\Halvex Agent", "C:\\Program Files\\Halvex Agent\\"}) {
    EXPECT_EQ(AgentExePath(dir), "C:\\Program Files\\Halvex Agent\\HalvexAgent.exe");
    EXPECT_EQ(AgentConfigPath(dir), "C:\\Program Files\\Halvex Agent\\config.toml");
    EXPECT_EQ(AgentRootPasswordPath(dir), "C:\\Program Files\\Halvex Agent\\root.txt");
    EXPECT_EQ(AgentLogsPath(dir), "C:\\Program Files\\Halvex Agent\\logs");
  }
}

TEST(AgentExe, LogFileNames) {
  struct Case {
    const char* name;
    bool isLog;
  } cases[] = {
      {"halvexagent-2024-05-01.log", true},
      {"HalvexAgent-2024-05-01.log", true},
      {"HALVEXAGENT-1.LOG", true},
      {"halvexagent-.log", true},
      {"halvexagent.log", false},           // the dash belongs to the prefix
      {"halvexagent-2024.txt", false},
      {"halvexagent-2024.log.1", false},
      {"agent-halvexagent-1.log", false},
      {"halvexagent-", false},
      {".log", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAgentLogFileName(c.name), c.isLog) << c.name;
}

TEST(AgentExe, StatusURL) {
  EXPECT_EQ(AgentStatusURL(kAgentDefaultPort), "https://127.0.0.1:8090/");
  EXPECT_EQ(AgentStatusURL(44300), "https://127.0.0.1:44300/");
}

}  // namespace
}  // namespace halvex::installer
