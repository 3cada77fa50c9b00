// The parsed command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvex::cmd {

struct flags {
  bool tray = false;                   // "/TRAY", "/TOOLBOX", "--tray", "--toolbox"
  bool open = false;                   // "--open"
  bool silent = false;                 // "/S"
  bool repair = false;                 // "/REPAIR"
  bool modify = false;                 // "/MODIFY"
  bool uninstall = false;              // "/UNINSTALL"
  bool uninstallToolbox = false;       // "/UNINSTALL_TOOLBOX"
  bool repairToolbox = false;          // "/REPAIR_TOOLBOX"
  bool toolboxSetupAll = false;        // "/TOOLBOX_SETUP_ALL"
  bool toolboxRepairAll = false;       // "/TOOLBOX_REPAIR_ALL"
  bool toolboxUninstallAll = false;    // "/TOOLBOX_UNINSTALL_ALL"
  bool applyToolboxUpdate = false;     // "/APPLY_TOOLBOX_UPDATE"
  bool applyToolboxUpdateAll = false;  // "/APPLY_TOOLBOX_UPDATE_ALL"
  bool update = false;                 // "/UPDATE"
  bool updateAll = false;              // "/UPDATE_ALL"
  std::int64_t parentPID = 0;          // "/PARENT=<number>"
  std::int64_t excludePID = 0;         // "/EXCLUDE=<number>"
  bool installAgent = false;           // "/INSTALL_AGENT"
  bool agentInstallAll = false;        // "/AGENT_INSTALL_ALL"
  bool agentRepairAll = false;         // "/AGENT_REPAIR_ALL"
  bool agentUninstallAll = false;      // "/AGENT_UNINSTALL_ALL"
  bool agentModifyAll = false;         // "/AGENT_MODIFY_ALL"
  bool agentReconfigureAll = false;    // "/AGENT_RECONFIGURE_ALL"
  bool agentStartAll = false;          // "/AGENT_START_ALL"
  bool agentStopAll = false;           // "/AGENT_STOP_ALL"
  bool agentRestartAll = false;        // "/AGENT_RESTART_ALL"
  std::string dir;                     // "/DIR=<path>", surrounding quotes removed
  std::string autoStart;               // "/AUTOSTART=<word>", lower-cased
  std::string logPath;                 // "/LOG=<path>", surrounding quotes removed
  bool browserHost = false;            // "/BROWSER_HOST" or "/BROWSER_HOST=<file>": pages in a local browser
  std::string browserHostFile;         // the <file> that receives each window's address

  bool operator==(const flags&) const = default;
};

// Parses the arguments (without the program name). Never fails: unknown arguments are ignored.
flags parseFlags(const std::vector<std::string>& args);

}  // namespace halvex::cmd
