// config.toml written for real: the stand-in Agent prints its defaults on --print-config=true
// (misbehaving as standin.ini next to it says), and the written file is decoded again.
#include "installer/agent_config.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "installer/agent_exe.h"
#include "platform/paths.h"
#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

using namespace std::chrono_literals;

// An install directory with the stand-in Agent as HalvexAgent.exe.
class AgentDir {
 public:
  explicit AgentDir(std::optional<std::string_view> misbehave = std::nullopt) : dir_("halvex-agent-config") {
    test::CopyFileOrFail(test::FixturePath("stand_in_agent.exe"), exe());
    if (misbehave) test::WriteTextFile(dir_.file("standin.ini"), "misbehave=" + std::string(*misbehave) + "\n");
  }
  const std::string& path() const { return dir_.path(); }
  std::string exe() const { return AgentExePath(dir_.path()); }
  std::string config() const { return AgentConfigPath(dir_.path()); }
  Options options() const {
    Options o;
    o.InstallDir = dir_.path();
    return o;
  }

 private:
  test::TempDir dir_;
};

toml::table readConfig(const std::string& path) {
  auto t = parseTOMLString(test::ReadTextFile(path));
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : toml::table{};
}

TEST(WriteConfig, MergesTheAgentsDefaultsWithTheInstallChoices) {
  AgentDir agent;
  test::WriteTextFile(agent.config(), "left over = from an older install\n");  // not even TOML
  Options o = agent.options();
  o.Port = 9443;
  o.DeploymentsDir = R"(D:\Games\)";
  o.InteractiveProcesses = true;
  o.WindowsUser = "gameadmin";

  auto st = WriteConfig(Context::Background(), platform::PathJoin(o.InstallDir, "config.toml"), agent.exe(), o);
  ASSERT_TRUE(st) << st.error().Message();

  const toml::table t = readConfig(agent.config());
  EXPECT_EQ(t["http_server"]["port"].value<std::int64_t>(), 9443);
  EXPECT_EQ(t["http_server"]["use_ssl"].value<bool>(), true);
  EXPECT_EQ(t["http_server"]["bind_address"].value<std::string>(), "0.0.0.0");
  EXPECT_EQ(t["http_server"]["ssl_cert_file"].value<std::string>(), agent.path() + R"(\certs\cert.pem)");
  EXPECT_EQ(t["filesystem"]["agent_dir"].value<std::string>(), agent.path());
  EXPECT_EQ(t["filesystem"]["log_dir"].value<std::string>(), agent.path() + R"(\logs)");
  EXPECT_EQ(t["filesystem"]["deployments_dir"].value<std::string>(), R"(D:\Games\deployments)");
  EXPECT_EQ(t["steam_servers"]["disable_buffered_download"].value<bool>(), false);
  EXPECT_EQ(t["steam_servers"]["download_batch_size"].value<std::int64_t>(), 200);
  EXPECT_EQ(t["windows"]["start_server_as_system"].value<bool>(), true);
  EXPECT_EQ(t["windows"]["session_username"].value<std::string>(), "gameadmin");
  EXPECT_EQ(t["dayz"]["dzsa_launcher_update"].value<std::int64_t>(), 60);
  // The Agent's own tables, unknown to the Toolbox, arrive unchanged.
  EXPECT_EQ(t["telemetry"]["enabled"].value<bool>(), false);
  ASSERT_NE(t["telemetry"]["endpoints"].as_array(), nullptr);
  EXPECT_EQ(t["telemetry"]["endpoints"].as_array()->size(), 2u);
  EXPECT_EQ(t["telemetry"]["batching"]["max_events"].value<std::int64_t>(), 500);
  EXPECT_EQ(t["telemetry"]["batching"]["flush_seconds"].value<double>(), 30.5);
  EXPECT_FALSE(platform::FileExists(agent.config() + ".tmp"));
}

TEST(WriteConfig, UsesThePrintedDefaultsOfAnAgentThatExitsNonZero) {
  AgentDir agent("config-exit-1");
  auto st = WriteConfig(Context::Background(), agent.config(), agent.exe(), agent.options());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(readConfig(agent.config())["telemetry"]["batching"]["max_events"].value<std::int64_t>(), 500);
}

TEST(WriteConfig, AFailedProbeLeavesThePreviousFile) {
  AgentDir agent("hang-print-config");
  test::WriteTextFile(agent.config(), "previous = true\n");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(500ms);
    cancel();
  });
  auto st = WriteConfig(ctx, agent.config(), agent.exe(), agent.options());
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "build config: probe agent config: probe agent: context canceled");
  EXPECT_EQ(test::ReadTextFile(agent.config()), "previous = true\n");
  EXPECT_FALSE(platform::FileExists(agent.config() + ".tmp"));
}

TEST(ProbeAgentConfig, KillsAnAgentThatRunsPastTheLimit) {
  AgentDir agent("hang-print-config");
  const auto start = std::chrono::steady_clock::now();
  auto out = ProbeAgentConfig(Context::Background(), agent.exe(), 300ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "probe agent: context deadline exceeded");
  EXPECT_TRUE(out.error().Is(Error::Kind::DeadlineExceeded));
  EXPECT_LT(elapsed, 8s);  // killed well before the stand-in would ever end by itself
}

TEST(ProbeAgentConfig, AnAgentKilledAfterPrintingItsConfigurationSucceeds) {
  AgentDir agent("print-then-hang");
  const auto start = std::chrono::steady_clock::now();
  auto out = ProbeAgentConfig(Context::Background(), agent.exe(), 1500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_TRUE(out) << out.error().Message();
  auto t = parseTOMLString(*out);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)["telemetry"]["batching"]["max_events"].value<std::int64_t>(), 500);
}

TEST(ProbeAgentConfig, FailuresOfTheRun) {
  test::TempDir dir("halvex-agent-config");
  // The echoer ignores the switch: it prints nothing and exits 0.
  auto silent = ProbeAgentConfig(Context::Background(), test::FixturePath("echoer.exe"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "probe agent: binary produced no output");

  auto missing = ProbeAgentConfig(Context::Background(), dir.file("HalvexAgent.exe"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("probe agent: exec ")) << missing.error().Message();
  EXPECT_TRUE(missing.error().Win32Code().has_value());

  Options o;
  o.InstallDir = dir.path();
  auto st = WriteConfig(Context::Background(), dir.file("config.toml"), dir.file("HalvexAgent.exe"), o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("build config: probe agent config: probe agent: exec "))
      << st.error().Message();
  EXPECT_FALSE(platform::FileExists(dir.file("config.toml")));
}

TEST(WriteConfig, ReportsAnUnwritableTarget) {
  AgentDir agent;
  // The target is a directory: the finished text cannot replace it.
  const std::string target = agent.path() + "\\config.toml";
  ASSERT_TRUE(CreateDirectoryW(platform::ToUtf16Lossy(target).c_str(), nullptr));
  auto st = WriteConfig(Context::Background(), target, agent.exe(), agent.options());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("write config file: replace ")) << st.error().Message();
  EXPECT_FALSE(platform::FileExists(target + ".tmp"));
}

}  // namespace
}  // namespace halvex::installer
