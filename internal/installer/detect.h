// Install detection: is the Agent installed, where and in which version, and is the Toolbox
// itself installed, where and for whom. Reads the uninstall entries and the Run value, and
// falls back to the Agent's Windows service when the Agent has no uninstall entry.
#pragma once

#include <string>

#include "platform/error.h"

namespace halvex::installer {

struct InstallState {
  bool Installed = false;         // Agent uninstall entry with a non-empty install location
  std::string InstallDir;         // entry's location, else the service executable's directory
  std::string Version;            // entry's display version, else the service executable's version
  bool HasAutoStart = false;      // Agent service "Start" is 2 (automatic)
  bool NeedsReconfigure = false;  // Agent found only through its service
  bool ToolboxInstalled = false;  // a non-empty "HalvexToolbox" Run value in HKLM or HKCU
  std::string ToolboxInstallDir;  // Toolbox entry's location, HKLM first, then HKCU
  bool ToolboxAllUsers = false;   // that location came from HKLM

  bool operator==(const InstallState&) const = default;
};

inline constexpr std::string_view kUninstallKeyRoot = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr std::string_view kAgentUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HalvexAgent";
inline constexpr std::string_view kToolboxUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HalvexToolbox";
inline constexpr std::string_view kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kToolboxRunValue = "HalvexToolbox";
inline constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// Never fails: every unreadable record reads as empty or false.
InstallState DetectInstall();

struct ServiceAgent {
  std::string dir;
  std::string version;
  bool found = false;
};
ServiceAgent detectAgentFromService();

// True only when the service's "Start" value reads and equals 2; the delayed flag is not consulted.
bool isServiceDelayedAuto(std::string_view serviceName);
bool IsToolboxAutostart();

struct ToolboxLocation {
  std::string dir;
  bool allUsers = false;
};
ToolboxLocation readToolboxInstallDir();

// The Agent service's executable path from its configuration. Needs administrator rights
// (full access to the service control manager); errors come back as the system gave them.
Result<std::string> ServiceBinaryPath();
// The executable path out of a service's command line: a quoted path, or the text before the
// first blank or tab, cleaned.
std::string parseServiceBinaryPath(std::string_view raw);

}  // namespace halvex::installer
