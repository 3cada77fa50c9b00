// The Agent's configuration file, config.toml in its install directory.
//
// The file is not a template: it is the merge of three layers of TOML tables, weakest first:
//   1. the Agent's own defaults, printed by the freshly placed executable ("--print-config=true");
//   2. the installer defaults (kInstallerDefaultsTOML), settings the Toolbox wants on every install;
//   3. the overrides built from the caller's Options: HTTPS port and TLS, paths under the
//      install directory, the deployments directory and the interactive-session user.
// A later layer wins key by key; keys only the Agent knows survive unchanged, so a newer Agent
// keeps its new settings without a Toolbox update.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "installer/options.h"
#include "platform/cancel.h"
#include "platform/error.h"
#include "platform/hidden_cmd.h"

namespace halvex::installer {

// How long the Agent may take to print its defaults before it is killed.
inline constexpr std::chrono::milliseconds kAgentConfigProbeTimeout{10'000};

// Settings the Toolbox puts into every install, above the Agent's own defaults.
inline constexpr std::string_view kInstallerDefaultsTOML =
    "[steam_servers]\n"
    "disable_buffered_download = false\n"
    "download_batch_size = 200\n"
    "\n"
    "[windows]\n"
    "start_server_as_system = true\n"
    "\n"
    "[dayz]\n"
    "dzsa_launcher_update_enable = true\n"
    "dzsa_launcher_update = 60\n";

// Builds the configuration and replaces configPath with it. Nothing is written when the build
// fails; the new text replaces the old file in one step, so a failed write leaves the old file.
Status WriteConfig(const Context& ctx, std::string_view configPath, std::string_view agentExePath,
                   const Options& opts);

// The merged configuration as TOML text.
Result<std::string> BuildConfig(const Context& ctx, std::string_view agentExePath, const Options& opts);

// The merged configuration for what the Agent printed: the three layers decoded, merged and
// encoded again. BuildConfig is the probe followed by this.
Result<std::string> buildConfigText(std::string_view printed, const Options& opts);

// Runs the Agent with "--print-config=true" (hidden, no console) and returns what it printed on
// standard output. Output of a run that exits non-zero is still used. The Agent is killed when
// ctx ends or after `timeout`; the parameter exists so tests can use a short limit, every
// product caller keeps the default.
Result<std::string> ProbeAgentConfig(const Context& ctx, std::string_view agentExePath,
                                     std::chrono::milliseconds timeout = kAgentConfigProbeTimeout);

// The probe's decision on a finished (or failed) run of the Agent.
Result<std::string> agentConfigProbeOutcome(const Result<platform::CommandOutput>& run);

// Decodes a TOML document; an empty document is an empty table. The error carries the decoder's
// description and position.
Result<toml::table> parseTOMLString(std::string_view text);

// Merges src into dst: tables present on both sides merge key by key, anything else from src
// replaces what dst holds (a scalar replaces a table and the other way round).
void deepMerge(toml::table& dst, const toml::table& src);

// The overrides from the caller's choices: [http_server] always, [filesystem] with an install
// directory, [windows] session_username with an interactive-session user.
toml::table flowOverrides(const Options& opts);

// The eight [filesystem] paths for an install directory (trailing backslashes ignored).
std::map<std::string, std::string> filesystemPaths(std::string_view installDir);

// A user-chosen deployments directory, made to end in a "deployments" element.
std::string normalizeDeploymentsDir(std::string_view dir);

}  // namespace halvex::installer
