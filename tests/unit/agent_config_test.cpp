// The Agent configuration's layers: overrides from the caller's choices, the merge rules, the
// decision on a probe run, and the merged text as it would be written.
#include "installer/agent_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvex::installer {
namespace {

// What a typical Agent prints: its own paths and ports, settings the installer defaults change,
// and tables the Toolbox knows nothing about.
constexpr std::string_view kAgentPrinted = R"(
[http_server]
port = 8090
use_ssl = false
bind_address = "0.0.0.0"

[filesystem]
agent_dir = "C:\\ProgramData\\Halvex\\Agent"
log_dir = "C:\\ProgramData\\Halvex\\Agent\\logs"
retention_days = 14

[steam_servers]
disable_buffered_download = true
download_batch_size = 50

[windows]
start_server_as_system = false

[telemetry]
enabled = false
endpoints = ["https://telemetry.invalid/a", "https://telemetry.invalid/b"]
started = 2024-05-01T10:00:00Z

[telemetry.batching]
max_events = 500
flush_seconds = 30.5
)";

Options installOptions() {
  Options o;
  o.InstallDir = R"(C:\Program Files\Halvex\Agent)";
  return o;
}

toml::table decode(std::string_view text) {
  auto t = parseTOMLString(text);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : toml::table{};
}

// Builds the file text for kAgentPrinted and decodes it again, as the Agent would read it.
toml::table writtenConfig(const Options& opts, std::string_view printed = kAgentPrinted) {
  auto text = buildConfigText(printed, opts);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? decode(*text) : toml::table{};
}

TEST(AgentConfigOverrides, PortFallsBackTo8090AndTLSIsAlwaysOn) {
  struct Case {
    int port;
    std::int64_t written;
  };
  for (const Case& c : {Case{0, 8090}, Case{-1, 8090}, Case{1, 1}, Case{9443, 9443}}) {
    Options o = installOptions();
    o.Port = c.port;
    const toml::table t = writtenConfig(o);
    EXPECT_EQ(t["http_server"]["port"].value<std::int64_t>(), c.written) << "port " << c.port;
    EXPECT_EQ(t["http_server"]["use_ssl"].value<bool>(), true) << "port " << c.port;
    // The Agent's own keys in the same table survive.
    EXPECT_EQ(t["http_server"]["bind_address"].value<std::string>(), "0.0.0.0");
  }
}

TEST(AgentConfigOverrides, PathsUnderAnInstallDirWithTrailingBackslashes) {
  const auto paths = filesystemPaths("C:\\Agent\\\\");
  const std::map<std::string, std::string> want{
      {"agent_dir", R"(C:\Agent)"},         {"backups_dir", R"(C:\Agent\backups)"},
      {"cache_dir", R"(C:\Agent\cache)"},   {"certs_dir", R"(C:\Agent\certs)"},
      {"database_dir", R"(C:\Agent\db)"},   {"deployments_dir", R"(C:\Agent\deployments)"},
      {"log_dir", R"(C:\Agent\logs)"},      {"plugins_dir", R"(C:\Agent\plugins)"},
  };
  EXPECT_EQ(paths, want);

  Options o;
  o.InstallDir = "C:\\Agent\\\\";
  const toml::table t = writtenConfig(o);
  for (const auto& [key, path] : want) {
    EXPECT_EQ(t["filesystem"][key].value<std::string>(), path) << key;
  }
  EXPECT_EQ(t["http_server"]["ssl_cert_file"].value<std::string>(), R"(C:\Agent\certs\cert.pem)");
  EXPECT_EQ(t["http_server"]["ssl_cert_key_file"].value<std::string>(), R"(C:\Agent\certs\cert.key.pem)");
  // A filesystem key only the Agent knows stays.
  EXPECT_EQ(t["filesystem"]["retention_days"].value<std::int64_t>(), 14);
}

TEST(AgentConfigOverrides, WithoutInstallDirOnlyTheHTTPSSettings) {
  const toml::table o = flowOverrides(Options{});
  EXPECT_FALSE(o.contains("filesystem"));
  EXPECT_FALSE(o.contains("windows"));
  const toml::table* http = o["http_server"].as_table();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->size(), 2u);  // port and use_ssl, no certificate paths without a base
}

TEST(AgentConfigOverrides, DeploymentsDirNormalisation) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : {
           Case{R"(D:\Games\)", R"(D:\Games\deployments)"},
           Case{R"(D:\Games)", R"(D:\Games\deployments)"},
           Case{R"(D:\Games\Deployments)", R"(D:\Games\Deployments)"},
           Case{R"(D:\Games\deployments\.)", R"(D:\Games\deployments)"},
           Case{R"(D:\Games\DEPLOYMENTS\\)", R"(D:\Games\DEPLOYMENTS)"},
           Case{R"(D:/Games/servers/)", R"(D:\Games\servers\deployments)"},
           Case{R"(D:\Games\..\Srv)", R"(D:\Srv\deployments)"},
           Case{R"(D:\my-deployments)", R"(D:\my-deployments\deployments)"},
           // Roots stay roots: a share's root and a drive's root.
           Case{R"(\\srv\share\)", R"(\\srv\share\deployments)"},
           Case{R"(\\srv\share)", R"(\\srv\share\deployments)"},
           Case{R"(\\srv\share\Deployments\)", R"(\\srv\share\Deployments)"},
           Case{R"(\\srv\share\games)", R"(\\srv\share\games\deployments)"},
           Case{R"(D:\)", R"(D:\deployments)"},
           Case{R"(D:)", R"(D:\deployments)"},
           Case{R"(D:/)", R"(D:\deployments)"},
       }) {
    EXPECT_EQ(normalizeDeploymentsDir(c.in), c.want) << c.in;
  }
}

TEST(AgentConfigOverrides, CustomDeploymentsDirLeavesCertificatesUnderTheInstallDir) {
  Options o;
  o.InstallDir = R"(C:\Agent)";
  o.DeploymentsDir = R"(D:\Games\)";
  const toml::table t = writtenConfig(o);
  EXPECT_EQ(t["filesystem"]["deployments_dir"].value<std::string>(), R"(D:\Games\deployments)");
  EXPECT_EQ(t["filesystem"]["certs_dir"].value<std::string>(), R"(C:\Agent\certs)");
  EXPECT_EQ(t["http_server"]["ssl_cert_file"].value<std::string>(), R"(C:\Agent\certs\cert.pem)");
}

TEST(AgentConfigOverrides, SessionUserOnlyWithInteractiveProcessesAndAName) {
  struct Case {
    bool interactive;
    std::string user;
    std::optional<std::string> written;
  };
  for (const Case& c : {Case{true, "gameadmin", "gameadmin"}, Case{true, "", std::nullopt},
                        Case{false, "gameadmin", std::nullopt}}) {
    Options o = installOptions();
    o.InteractiveProcesses = c.interactive;
    o.WindowsUser = c.user;
    const toml::table t = writtenConfig(o);
    EXPECT_EQ(t["windows"]["session_username"].value<std::string>(), c.written)
        << c.interactive << " '" << c.user << "'";
    // Whatever the user choice, the installer default beats the Agent's false.
    EXPECT_EQ(t["windows"]["start_server_as_system"].value<bool>(), true);
  }
}

TEST(AgentConfigMerge, LayersAgentThenInstallerDefaultsThenOverrides) {
  const toml::table t = writtenConfig(installOptions());
  EXPECT_EQ(t["steam_servers"]["disable_buffered_download"].value<bool>(), false);
  EXPECT_EQ(t["steam_servers"]["download_batch_size"].value<std::int64_t>(), 200);
  EXPECT_EQ(t["dayz"]["dzsa_launcher_update_enable"].value<bool>(), true);
  EXPECT_EQ(t["dayz"]["dzsa_launcher_update"].value<std::int64_t>(), 60);
  EXPECT_EQ(t["filesystem"]["agent_dir"].value<std::string>(), R"(C:\Program Files\Halvex\Agent)");

  // A table unknown to the Toolbox arrives unchanged, nested tables, arrays and dates included.
  const toml::table printed = decode(kAgentPrinted);
  ASSERT_NE(t["telemetry"].as_table(), nullptr);
  EXPECT_EQ(*t["telemetry"].as_table(), *printed["telemetry"].as_table());
  EXPECT_EQ(t["telemetry"]["batching"]["flush_seconds"].value<double>(), 30.5);
}

TEST(AgentConfigMerge, AnyAgentOutputIsAcceptedEvenAnEmptyOne) {
  for (std::string_view printed : {std::string_view{}, std::string_view{"# nothing but a comment\n\n"}}) {
    const toml::table t = writtenConfig(installOptions(), printed);
    EXPECT_EQ(t["http_server"]["port"].value<std::int64_t>(), 8090);
    EXPECT_EQ(t["windows"]["start_server_as_system"].value<bool>(), true);
  }
}

TEST(AgentConfigMerge, UndecodableAgentOutputFails) {
  auto text = buildConfigText("[http_server\nport = 1\n", installOptions());
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Message().starts_with("parse agent config output: toml: line 1")) << text.error().Message();
}

TEST(AgentConfigMerge, DeepMergeRules) {
  toml::table dst = decode(R"(
keep = "dst only"
scalar_to_table = 1
table_to_scalar = { a = 1 }
[nested]
left = 1
both = "old"
[nested.deeper]
x = 1
)");
  const toml::table src = decode(R"(
new = "src only"
table_to_scalar = "now a scalar"
[scalar_to_table]
b = 2
[nested]
both = "new"
[nested.deeper]
y = 2
)");
  deepMerge(dst, src);
  EXPECT_EQ(dst, decode(R"(
keep = "dst only"
new = "src only"
table_to_scalar = "now a scalar"
[scalar_to_table]
b = 2
[nested]
left = 1
both = "new"
[nested.deeper]
x = 1
y = 2
)"));
}

TEST(AgentConfigParse, EmptyDocumentsAndErrors) {
  auto empty = parseTOMLString("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto bad = parseTOMLString("a = 1\nb = = 2\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("toml: line 2, column ")) << bad.error().Message();

  auto defaults = parseTOMLString(kInstallerDefaultsTOML);
  ASSERT_TRUE(defaults) << defaults.error().Message();
  EXPECT_EQ(defaults->size(), 3u);
}

TEST(AgentConfigProbe, DecisionOnTheRun) {
  using platform::CommandOutput;
  struct Case {
    std::string name;
    Result<CommandOutput> run;
    Result<std::string> want;
  };
  const Case cases[] = {
      {"exit 0 with output", CommandOutput{0, "", "port = 1\n", ""}, std::string("port = 1\n")},
      {"exit 0 without output", CommandOutput{0, "", "", "warning\n"},
       std::unexpected(Error("probe agent: binary produced no output"))},
      {"exit 1 with output", CommandOutput{1, "", "port = 1\n", "late failure\n"}, std::string("port = 1\n")},
      {"exit 1 with an error text", CommandOutput{1, "", "", "  bad flag\r\n"},
       std::unexpected(Error("probe agent: exit status 1: bad flag"))},
      {"exit 3 silently", CommandOutput{3, "", "", ""}, std::unexpected(Error("probe agent: exit status 3"))},
      {"killed at the deadline",
       std::unexpected(Error("context deadline exceeded", Error::Kind::DeadlineExceeded)),
       std::unexpected(Error("probe agent: context deadline exceeded"))},
      {"killed after printing",
       CommandOutput{1, "", "port = 1\n", "", Error("context deadline exceeded", Error::Kind::DeadlineExceeded)},
       std::string("port = 1\n")},
      {"killed after printing only an error text",
       CommandOutput{1, "", "", "still starting\n", Error("context deadline exceeded", Error::Kind::DeadlineExceeded)},
       std::unexpected(Error("probe agent: context deadline exceeded: still starting"))},
      {"killed with exit code 0", CommandOutput{0, "", "", "", Error("context canceled", Error::Kind::Cancelled)},
       std::unexpected(Error("probe agent: context canceled"))},
  };
  for (const Case& c : cases) {
    auto got = agentConfigProbeOutcome(c.run);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message()) << c.name;
    }
  }
  // The run failure stays reachable under the message.
  auto killed = agentConfigProbeOutcome(std::unexpected(Error("context deadline exceeded", Error::Kind::DeadlineExceeded)));
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().Is(Error::Kind::DeadlineExceeded));
}

}  // namespace
}  // namespace halvex::installer
