// The caller's choices for an Agent or Toolbox operation. An operation works on its own copy;
// the caller's record is never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installer/release.h"

namespace halvex::installer {

struct Options {
  std::string InstallDir;     // Agent install directory
  bool AutoStart = false;     // service starts automatically (delayed); clear: install keeps, modify sets on demand
  bool ToolboxMode = false;   // the Toolbox's tray hub is used beside the Agent (its Run value)
  bool AllUsers = false;      // Toolbox installed for all users (machine hive, Program Files)
  bool CreateStartMenu = false;
  std::vector<std::int64_t> ExcludePIDs;       // Toolbox instances that must survive a replacement
  std::optional<AgentRelease> CachedRelease;   // resolved earlier by the page, when present
  std::string PredownloadedExe;                // Agent executable downloaded by the page; empty when none
  int Port = 0;                                // HTTPS port of the Agent's API; <= 0 means 8090
  bool InteractiveProcesses = false;           // run the Agent's processes in WindowsUser's session
  std::string WindowsUser;
  std::string DeploymentsDir;                  // empty: the default under the install directory
  std::string AgentVersion;                    // empty or "latest": the newest release

  bool operator==(const Options&) const = default;
};

}  // namespace halvex::installer
