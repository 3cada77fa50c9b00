#include "installer/agent_exe.h"

#include "platform/paths.h"
#include "platform/text.h"

namespace halvex::installer {

std::string_view AgentSwitchArg(AgentSwitch s) {
  switch (s) {
    case AgentSwitch::Install:
      return "--mode=install";
    case AgentSwitch::Start:
      return "--mode=start";
    case AgentSwitch::Stop:
      return "--mode=stop";
    case AgentSwitch::Remove:
      return "--mode=remove";
    case AgentSwitch::PrintConfig:
      return "--print-config=true";
  }
  return {};
}

std::string AgentExePath(std::string_view installDir) { return platform::PathJoin(installDir, kAgentExeName); }
std::string AgentConfigPath(std::string_view installDir) { return platform::PathJoin(installDir, kAgentConfigFile); }
std::string AgentRootPasswordPath(std::string_view installDir) {
  return platform::PathJoin(installDir, kAgentRootPasswordFile);
}
std::string AgentLogsPath(std::string_view installDir) { return platform::PathJoin(installDir, kAgentLogsDir); }

bool IsAgentLogFileName(std::string_view fileName) {
  constexpr std::string_view prefix = "halvexagent-";
  constexpr std::string_view suffix = ".log";
  if (fileName.size() < prefix.size() + suffix.size()) return false;
  return platform::EqualFold(fileName.substr(0, prefix.size()), prefix) &&
         platform::EqualFold(fileName.substr(fileName.size() - suffix.size()), suffix);
}

std::string AgentStatusURL(int port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace halvex::installer
