// What the Toolbox relies on from the Agent executable: its service and image names, its
// files and its local status endpoint. The Agent itself is a separate program.
#pragma once

#include <string_view>

namespace halvex::installer {

inline constexpr std::string_view kAgentServiceName = "HalvexAgent";
inline constexpr std::string_view kAgentExeName = "HalvexAgent.exe";
inline constexpr std::string_view kAgentConfigFile = "config.toml";
inline constexpr std::string_view kAgentRootPasswordFile = "root.txt";
inline constexpr std::string_view kAgentLogsDir = "logs";
inline constexpr int kAgentDefaultPort = 8090;

}  // namespace halvex::installer
