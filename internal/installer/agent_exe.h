// What the Toolbox relies on from the Agent executable: its service and image names, its
// switches, its files and its local status endpoint. The Agent itself is a separate program.
#pragma once

#include <string>
#include <string_view>

namespace halvex::installer {

inline constexpr std::string_view kAgentServiceName = "HalvexAgent";
inline constexpr std::string_view kAgentExeName = "HalvexAgent.exe";
inline constexpr std::string_view kAgentConfigFile = "config.toml";
inline constexpr std::string_view kAgentRootPasswordFile = "root.txt";
inline constexpr std::string_view kAgentLogsDir = "logs";
inline constexpr int kAgentDefaultPort = 8090;

// The Agent's switches; each is passed as the only argument.
enum class AgentSwitch {
  Install,      // registers the "HalvexAgent" service for this executable
  Start,        // starts the service
  Stop,         // stops the service
  Remove,       // deletes the service
  PrintConfig,  // prints the default configuration (TOML) on standard output
};

// The argument text of a switch ("--mode=install", "--print-config=true").
std::string_view AgentSwitchArg(AgentSwitch s);

// The Agent's files in an install directory.
std::string AgentExePath(std::string_view installDir);
std::string AgentConfigPath(std::string_view installDir);
std::string AgentRootPasswordPath(std::string_view installDir);
std::string AgentLogsPath(std::string_view installDir);

// A file name the Agent gives its logs: "halvexagent-….log" in any letter case.
bool IsAgentLogFileName(std::string_view fileName);

// The local status endpoint for a port: "https://127.0.0.1:<port>/".
std::string AgentStatusURL(int port);

}  // namespace halvex::installer
