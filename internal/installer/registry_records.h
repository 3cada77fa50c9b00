// The registry records the Toolbox keeps where Windows itself looks: the Add/Remove Programs
// entries of the Agent and of the Toolbox, the logon Run value that starts the tray hub, the
// chosen release region, and the lookup of the separately installed Manager in the uninstall
// lists. Every call opens and closes its own keys (native 64-bit view); writers return wrapped
// errors, readers and deleters swallow failures and answer with empty values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace halvex::installer {

inline constexpr std::string_view kWow64UninstallKeyRoot =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr std::string_view kLegacyRunValue = "HalvexAgentSystray";  // only ever deleted
inline constexpr std::string_view kRegionKey = "SOFTWARE\\Tessor Software GmbH\\HalvexToolbox";
inline constexpr std::string_view kRegionValue = "Region";
inline constexpr std::string_view kRegionGlobal = "global";
inline constexpr std::string_view kRegionRussia = "russia";
inline constexpr std::string_view kManagerDisplayName = "Halvex Manager";
inline constexpr std::string_view kPublisherName = "Tessor Software GmbH";

// Estimated sizes (KiB) written when the executable's size cannot be read.
inline constexpr std::uint32_t kAgentDefaultSizeKiB = 51200;
inline constexpr std::uint32_t kToolboxDefaultSizeKiB = 20480;

// --- Agent uninstall entry (HKLM) ---

// Writes the Agent's Add/Remove Programs entry. Its uninstall and repair commands start the
// Toolbox that MachineToolboxPath names with "/UNINSTALL" and "/REPAIR".
Status WriteUninstallKeys(std::string_view agentInstallDir, std::string_view version);
// The Toolbox program that machine-wide entries start (the Agent's uninstall and repair
// commands, a Run value for all users). An administrator runs those later, elevated, so they
// must name a copy only administrators can change, never the package in somebody's Downloads
// folder: the Toolbox installed for all users when there is one, else a copy of the running
// Toolbox placed in the Agent's install folder (whose access list protects it).
Result<std::string> MachineToolboxPath(std::string_view agentInstallDir);
// True when the Agent entry can be opened.
bool AgentARPExists();

// --- Toolbox records (HKLM when installed for all users, else HKCU) ---

Status WriteToolboxUninstallKey(std::string_view toolboxExePath, std::string_view version, bool allUsers);
// Deletes the Toolbox entry in HKLM and in HKCU; outcomes are ignored.
void DeleteToolboxUninstallKey();
// Sets the Run value "HalvexToolbox" to "\"<exe>\" --tray" in the existing Run key.
Status WriteToolboxRunKey(std::string_view toolboxExePath, bool allUsers);
// Removes "HalvexToolbox" and the legacy "HalvexAgentSystray" from both hives. Never fails.
Status DeleteToolboxRunKey();

// --- Region ---

// "russia" when the first readable value (HKCU, then HKLM) is exactly "russia", else "global".
std::string ReadRegion();
// Stores the text as given, in HKLM, or in HKCU when HKLM cannot be written.
Status WriteRegion(std::string_view region);
// True when "Region" reads as text in HKCU or HKLM.
bool IsRegionSet();

// --- Manager lookup in the uninstall lists ---

struct InstalledProgram {
  std::string installLocation;
  std::string displayVersion;
  std::string iconPath;

  bool operator==(const InstalledProgram&) const = default;
};

// Searches HKLM's list, HKLM's 32-bit (WOW6432Node) list, then HKCU's list; the first entry
// whose "DisplayName" matches decides. No match: three empty texts.
InstalledProgram FindByDisplayName(std::string_view displayName);
InstalledProgram DetectManagerInstall();
// The first matching Manager entry's "UninstallString"; empty when none.
std::string FindManagerUninstallString();
// Case-insensitive (Unicode) equality, or the display name continuing with one blank after the
// wanted name ("Halvex Manager 2.1.0" matches "Halvex Manager"; "Halvex Managers" does not).
bool displayNameMatches(std::string_view displayName, std::string_view wanted);

// "\"<exePath>\" <arg>": a command line as the uninstall entries and the Run value hold it.
std::string quotedCommand(std::string_view exePath, std::string_view arg);
// The path with every backslash made a forward slash (the Agent entry's commands use this form).
std::string forwardSlashes(std::string_view path);

}  // namespace halvex::installer
