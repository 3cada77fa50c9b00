// Hand-off files: how an unelevated Toolbox passes an operation's parameters to the elevated copy
// of itself, and how the helper passes its outcome back. All of them lie in the user's temporary
// directory under fixed names, hold one compact JSON object each, and belong to their reader,
// which deletes them as it reads them.
//
//   interactive side                              helper side
//   WritePendingAgentOp(rec)   (stale result deleted first)
//   RunElevatedAndWait("/AGENT_INSTALL_ALL")  ->  ReadAndDeletePendingAgentOp(), work,
//                                                 WriteAgentOpResult...(), exit 0 or 1
//   ReadAndDeleteAgentOpResult(), ElevatedHelperFailed(code, ...)
//
// The files are readable and writable only by the user, administrators and SYSTEM, and the
// readers refuse a name that is a link (platform/private_file.h). The Agent's root password
// travels only in the agent operation result and is never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace halvex::installer {

inline constexpr std::string_view kPendingInstallFile = "halvex_pending_install.json";
inline constexpr std::string_view kPendingAgentOpFile = "halvex_pending_agent_op.json";
inline constexpr std::string_view kAgentOpResultFile = "halvex_agent_op_result.json";
inline constexpr std::string_view kPendingToolboxSetupFile = "halvex_pending_toolbox_setup.json";
inline constexpr std::string_view kToolboxSetupResultFile = "halvex_toolbox_setup_result.json";
inline constexpr std::string_view kPendingToolboxUpdateFile = "halvex_pending_toolbox_update.json";
inline constexpr std::string_view kToolboxUpdateResultFile = "halvex_toolbox_update_result.json";

// Left by an outside producer; read only.
struct PendingInstall {
  std::string InstallDir;
  bool AutoStart = false;
  bool ToolboxMode = false;
  bool AllUsers = false;
  int Port = 0;  // 0 or less means 8090
  bool InteractiveProcesses = false;
  std::string WindowsUser;
  std::string DeploymentsDir;
  std::string CachedAgentExePath;  // used only if the file exists
  std::string AgentVersion;

  bool operator==(const PendingInstall&) const = default;
};

struct PendingAgentOp {
  std::string Op;  // "install", "repair", ..., "restart"; empty: the helper switch decides
  std::string InstallDir;
  bool AutoStart = false;
  bool ToolboxMode = false;
  bool AllUsers = false;
  int Port = 0;
  bool InteractiveProcesses = false;
  std::string WindowsUser;
  std::string DeploymentsDir;
  std::string CachedAgentExePath;
  std::string AgentVersion;
  std::string AgentHash;  // expected SHA-512 (hex) of the cached executable

  bool operator==(const PendingAgentOp&) const = default;
};

struct PendingToolboxSetup {
  bool CreateStartMenu = true;
  std::int64_t ParentPid = 0;

  bool operator==(const PendingToolboxSetup&) const = default;
};

struct PendingToolboxUpdate {
  std::string StagedPath;
  std::string TargetDir;
  std::string Version;
  bool AllUsers = false;
  std::int64_t ParentPid = 0;
  // The staged file's SHA-256 as the interactive side checked it ("sha256", omitted when
  // empty). The elevated apply checks its own copy inside the install folder against it.
  std::string SHA256;

  bool operator==(const PendingToolboxUpdate&) const = default;
};

// What a helper leaves behind. The zero value (not ok, no texts) is also what a missing or
// broken result file reads as.
struct ElevatedResult {
  bool Ok = false;
  std::string Error;         // omitted from the file when empty
  std::string RootPassword;  // omitted when empty; only after a successful Agent install or repair

  bool operator==(const ElevatedResult&) const = default;
};

// Full paths in the user's temporary directory (read afresh at every call).
std::string pendingInstallPath();
std::string pendingAgentOpPath();
std::string pendingToolboxSetupPath();
std::string pendingToolboxUpdatePath();
std::string toolboxSetupResultPath();
std::string toolboxUpdateResultPath();
std::string agentOpResultPath();

// The compact JSON of each record, keys in the documented order, and back. Decoding ignores
// unknown keys, leaves missing (or null) keys at their zero value and fails on a value of the
// wrong type.
Result<std::string> encodePendingAgentOp(const PendingAgentOp& rec);
Result<std::string> encodePendingToolboxSetup(const PendingToolboxSetup& rec);
Result<std::string> encodePendingToolboxUpdate(const PendingToolboxUpdate& rec);
Result<std::string> encodeElevatedResult(const ElevatedResult& rec);
Result<PendingInstall> decodePendingInstall(std::string_view json);
Result<PendingAgentOp> decodePendingAgentOp(std::string_view json);
Result<PendingToolboxSetup> decodePendingToolboxSetup(std::string_view json);
Result<PendingToolboxUpdate> decodePendingToolboxUpdate(std::string_view json);
Result<ElevatedResult> decodeElevatedResult(std::string_view json);

// Writers (interactive side): encode, delete the matching result file, then write the pending
// file whole. Deleting first guarantees that a result found after the helper ends is its own.
Status WritePendingAgentOp(const PendingAgentOp& rec);
Status WritePendingToolboxSetup(bool createStartMenu, std::int64_t parentPid);
Status WritePendingToolboxUpdate(std::string_view stagedPath, std::string_view targetDir, std::string_view version,
                                 bool allUsers, std::int64_t parentPid, std::string_view sha256 = {});

// Readers (helper side). A missing file gives nothing and no error; any other failure to read
// (a refused link included) is an error; a file that was read is deleted before it is parsed,
// and a parse error is returned.
Result<std::optional<PendingInstall>> ReadAndDeletePendingInstall();
Result<std::optional<PendingAgentOp>> ReadAndDeletePendingAgentOp();
// Defaults (create the shortcut, parent 0) when the file is missing, unreadable or unparsable.
PendingToolboxSetup ReadAndDeletePendingToolboxSetup();
// Nothing when missing, unreadable or unparsable; the file stays.
std::optional<PendingToolboxUpdate> ReadPendingToolboxUpdate();
// ReadPendingToolboxUpdate, then the file is deleted whatever the outcome.
std::optional<PendingToolboxUpdate> ReadAndDeletePendingToolboxUpdate();

// Result writers (helper side). A failure is logged ("writeElevatedResult: marshal" or
// "writeElevatedResult: write", with "path" and "err"); nothing is returned.
void WriteAgentOpResult(bool ok, std::string_view error);
void WriteAgentOpResultWithPassword(std::string_view rootPassword);  // ok with the password
void WriteToolboxSetupResult(bool ok, std::string_view error);
void WriteToolboxUpdateResult(bool ok, std::string_view error);
void writeElevatedResult(const std::string& path, bool ok, std::string_view error, std::string_view rootPassword);

// Result readers (interactive side): the file is deleted at once after it was read, before it is
// parsed; a missing, unreadable or unparsable file gives the zero result.
ElevatedResult ReadAndDeleteAgentOpResult();
ElevatedResult ReadAndDeleteToolboxSetupResult();
ElevatedResult ReadAndDeleteToolboxUpdateResult();
ElevatedResult readAndDeleteElevatedResult(const std::string& path);

// The verdict on a finished helper. A non-zero exit code fails, with the result's error text or
// "Elevated operation failed (exit code N)."; exit code 0 fails only when the result says not ok
// and gives a text. Exit code 0 without a result file counts as success.
struct HelperVerdict {
  bool failed = false;
  std::string message;

  bool operator==(const HelperVerdict&) const = default;
};
HelperVerdict ElevatedHelperFailed(std::uint32_t exitCode, bool ok, std::string_view error,
                                   std::string_view rootPassword);

}  // namespace halvex::installer
