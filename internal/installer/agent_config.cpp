#include "installer/agent_config.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

#include "installer/agent_exe.h"
#include "logging/log.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace halvex::installer {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string_view trimTrailing(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The path join the Agent's paths use: one separator between the parts, then cleaned, so an
// odd install directory never yields doubled separators or "." elements in the file.
std::string joinClean(std::string_view a, std::string_view b) { return platform::CleanPath(platform::PathJoin(a, b)); }

Result<std::string> encodeTOML(const toml::table& table) {
  try {
    std::ostringstream out;
    out << toml::toml_formatter(table, toml::toml_formatter::default_flags & ~toml::format_flags::indentation);
    return std::move(out).str();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<std::string> agentConfigProbeOutcome(const Result<platform::CommandOutput>& run) {
  if (run && !run->killed && run->exitCode == 0) {
    if (run->stdoutText.empty()) return Fail("probe agent: binary produced no output");
    return run->stdoutText;
  }
  // A run that failed to start has no output to offer; one that exited non-zero, or that was
  // killed at the deadline after printing (an Agent that prints and then hangs), may still have
  // printed a complete configuration.
  Error failure = !run ? run.error() : run->killed ? *run->killed : Error(fmt::format("exit status {}", run->exitCode));
  if (run && !run->stdoutText.empty()) {
    LogDebug("probe exited non-zero but produced output", {{"err", failure}});
    return run->stdoutText;
  }
  const std::string_view stderrText = run ? trimSpace(run->stderrText) : std::string_view{};
  std::string text = "probe agent: " + failure.Message();
  if (!stderrText.empty()) {
    text += ": ";
    text += stderrText;
  }
  return std::unexpected(Error::WrapText(std::move(failure), std::move(text)));
}

Result<std::string> ProbeAgentConfig(const Context& ctx, std::string_view agentExePath,
                                     std::chrono::milliseconds timeout) {
  auto [probeCtx, cancel] = Context::WithTimeout(ctx, timeout);
  // Releases the deadline timer on every way out.
  struct CancelOnExit {
    CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } release{cancel};

  LogDebug("probing agent config", {{"exe", agentExePath}});
  auto cmd = platform::HiddenCmdContext(probeCtx, std::string(agentExePath),
                                        {std::string(AgentSwitchArg(AgentSwitch::PrintConfig))});
  cmd.capture = platform::OutputCapture::Separate;
  cmd.keepOutputWhenKilled = true;
  return agentConfigProbeOutcome(platform::RunHidden(cmd));
}

Result<toml::table> parseTOMLString(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Failf("toml: line {}, column {}: {}", where.line, where.column, e.description());
  } catch (const std::exception& e) {
    return Failf("toml: {}", e.what());
  }
}

void deepMerge(toml::table& dst, const toml::table& src) {
  for (const auto& [key, value] : src) {
    if (const toml::table* srcTable = value.as_table()) {
      if (toml::table* dstTable = dst[key.str()].as_table()) {
        deepMerge(*dstTable, *srcTable);
        continue;
      }
    }
    dst.insert_or_assign(key, value);
  }
}

std::map<std::string, std::string> filesystemPaths(std::string_view installDir) {
  const std::string base(trimTrailing(installDir, "\\"));
  const std::string certs = joinClean(base, "certs");
  return {
      {"agent_dir", base},
      {"backups_dir", joinClean(base, "backups")},
      {"cache_dir", joinClean(base, "cache")},
      {"certs_dir", certs},
      {"database_dir", joinClean(base, "db")},
      {"deployments_dir", joinClean(base, "deployments")},
      {"log_dir", joinClean(base, "logs")},
      {"plugins_dir", joinClean(base, "plugins")},
  };
}

std::string normalizeDeploymentsDir(std::string_view dir) {
  // The separator put back before cleaning keeps a bare volume a root: "D:\" stays "D:\" and
  // "\\srv\share\" stays the share's root instead of turning into "D:." or "\\srv\share.".
  const std::string_view trimmed = trimTrailing(dir, "\\./");
  const std::string cleaned = platform::CleanPath(trimmed.empty() ? std::string(trimmed) : std::string(trimmed) + "\\");
  if (equalsIgnoreCase(platform::PathBase(cleaned), "deployments")) return cleaned;
  return joinClean(cleaned, "deployments");
}

toml::table flowOverrides(const Options& opts) {
  toml::table http{
      {"port", static_cast<std::int64_t>(opts.Port > 0 ? opts.Port : kAgentDefaultPort)},
      {"use_ssl", true},
  };
  toml::table overrides;
  if (!opts.InstallDir.empty()) {
    auto paths = filesystemPaths(opts.InstallDir);
    if (!opts.DeploymentsDir.empty()) paths["deployments_dir"] = normalizeDeploymentsDir(opts.DeploymentsDir);
    // The certificate stays under certs_dir whatever the deployments directory is.
    http.insert_or_assign("ssl_cert_file", joinClean(paths["certs_dir"], "cert.pem"));
    http.insert_or_assign("ssl_cert_key_file", joinClean(paths["certs_dir"], "cert.key.pem"));
    toml::table filesystem;
    for (const auto& [key, path] : paths) filesystem.insert_or_assign(key, path);
    overrides.insert_or_assign("filesystem", std::move(filesystem));
  }
  overrides.insert_or_assign("http_server", std::move(http));
  if (opts.InteractiveProcesses && !opts.WindowsUser.empty()) {
    overrides.insert_or_assign("windows", toml::table{{"session_username", opts.WindowsUser}});
  }
  return overrides;
}

Result<std::string> buildConfigText(std::string_view printed, const Options& opts) {
  auto agentTable = parseTOMLString(printed);
  if (!agentTable) return Wrap(agentTable.error(), "parse agent config output");
  auto defaultsTable = parseTOMLString(kInstallerDefaultsTOML);
  if (!defaultsTable) return Wrap(defaultsTable.error(), "load installer defaults");

  toml::table merged;
  deepMerge(merged, *agentTable);
  deepMerge(merged, *defaultsTable);
  deepMerge(merged, flowOverrides(opts));

  auto text = encodeTOML(merged);
  if (!text) return Wrap(text.error(), "encode config");
  return text;
}

Result<std::string> BuildConfig(const Context& ctx, std::string_view agentExePath, const Options& opts) {
  auto printed = ProbeAgentConfig(ctx, agentExePath);
  if (!printed) return Wrap(printed.error(), "probe agent config");
  return buildConfigText(*printed, opts);
}

Status WriteConfig(const Context& ctx, std::string_view configPath, std::string_view agentExePath,
                   const Options& opts) {
  auto text = BuildConfig(ctx, agentExePath, opts);
  if (!text) return Wrap(text.error(), "build config");
  // The new text replaces the old file in one step: a failed write leaves the old file.
  if (auto st = platform::WriteFileAtomic(configPath, *text); !st) return Wrap(st.error(), "write config file");
  return {};
}

}  // namespace halvex::installer
