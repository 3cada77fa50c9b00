#include "installer/probes.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

using namespace std::chrono_literals;

TEST(RootPassword, Parse) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"Initial root password:\nS3cret-Pass\n", "S3cret-Pass"},
      {"Your PASSWORD will appear here\n", ""},        // only a line naming the password: not ready
      {"password:\r\nAbC123\r\n\r\n  \r\n", "AbC123"},  // CRLF and trailing blank lines
      {"  lone  ", "lone"},
      {"", ""},
      {"x\nmy Password is\n", ""},  // the last non-blank line decides
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRootPassword(c.text), c.want) << c.text;
  EXPECT_EQ(ReadRootPasswordFile(""), "");
}

TEST(RootPassword, WaitSeesTheFileAppearAndTimesOutWithItsPath) {
  test::TempDir dir("roottxt");
  ProbeLimits fast{.overall = 3s, .pause = 50ms};
  std::thread writer([&] {
    std::this_thread::sleep_for(150ms);
    test::WriteTextFile(dir.file("root.txt"), "Root password:\n");  // not ready yet
    std::this_thread::sleep_for(150ms);
    test::WriteTextFile(dir.file("root.txt"), "Root password:\nQ7-x\n");
  });
  auto pw = WaitRootTxt(Context::Background(), dir.path(), fast);
  writer.join();
  ASSERT_TRUE(pw) << pw.error().Message();
  EXPECT_EQ(*pw, "Q7-x");

  test::TempDir empty("roottxt-none");
  auto timedOut = WaitRootTxt(Context::Background(), empty.path(), {.overall = 200ms, .pause = 50ms});
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Message(), "timed out waiting for root.txt at " + empty.file("root.txt"));
}

TEST(RootPassword, WaitReturnsPromptlyOnCancel) {
  test::TempDir dir("roottxt-cancel");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  auto pw = WaitRootTxt(ctx, dir.path());  // product limits: 60 s
  canceller.join();
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().Message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(AgentStatus, RunningIgnoresCaseAndNeedsAnObject) {
  EXPECT_TRUE(agentStatusRunning(R"({"status":"Running","version":"1"})"));
  EXPECT_TRUE(agentStatusRunning(R"({"status":"running"})"));
  EXPECT_FALSE(agentStatusRunning(R"({"status":"starting"})"));
  EXPECT_FALSE(agentStatusRunning(R"({"state":"running"})"));
  EXPECT_FALSE(agentStatusRunning(R"(["running"])"));
  EXPECT_FALSE(agentStatusRunning("not json"));
  EXPECT_FALSE(agentStatusRunning(""));
}

// The loopback HTTPS stand-in answers from agent-status.json in the servers' folder.
class AgentHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::ServerPort("agent-status");
    ASSERT_GT(port_, 0) << "agent-status test server not running";
    DeleteFileW(statusFile().c_str());
  }
  void TearDown() override { DeleteFileW(statusFile().c_str()); }
  static std::wstring statusFile() {
    return platform::ToUtf16Lossy(test::ServersDir() + "\\agent-status.json");
  }
  static void reply(const std::string& json) {
    test::WriteTextFile(test::ServersDir() + "\\agent-status.json", json);
  }
  std::string address() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port_ = 0;
  ProbeLimits fast_{.overall = 600ms, .pause = 100ms, .request = 2s};
};

TEST_F(AgentHttpTest, ReadyWhenStatusIsRunning) {
  reply(R"({"status":"Running"})");
  auto st = WaitAgentHTTPRunning(Context::Background(), port_, fast_);
  EXPECT_TRUE(st) << st.error().Message();
}

TEST_F(AgentHttpTest, NotReadyRepliesEndInTimeoutNamingTheLastReply) {
  const std::string longBody = R"({"status":"starting","detail":")" + std::string(200, 'x') + R"("})";
  const struct {
    std::string state;  // empty: no status file (503 starting)
    std::string wantCause;
  } cases[] = {
      {"", R"(HTTP 503 Service Unavailable: {"status":"starting"})"},
      {R"({"status":"degraded"})", R"(HTTP 200 OK: {"status":"degraded"})"},
      {R"({"reply":{"code":503,"body":"{\"status\":\"running\"}"}})", R"(HTTP 503 Service Unavailable: {"status":"running"})"},
      {longBody, "HTTP 200 OK: " + longBody.substr(0, 120) + "…"},
  };
  for (const auto& c : cases) {
    if (c.state.empty()) {
      DeleteFileW(statusFile().c_str());
    } else {
      reply(c.state);
    }
    auto st = WaitAgentHTTPRunning(Context::Background(), port_, fast_);
    ASSERT_FALSE(st) << c.wantCause;
    EXPECT_EQ(st.error().Message(), "timed out waiting for agent HTTP at " + address() + ": " + c.wantCause);
  }
}

TEST_F(AgentHttpTest, TransportFailureIsTheCauseAndPortZeroMeans8090) {
  auto st = WaitAgentHTTPRunning(Context::Background(), 0, {.overall = 100ms, .pause = 50ms, .request = 1s});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("timed out waiting for agent HTTP at https://127.0.0.1:8090/: ", 0), 0u)
      << st.error().Message();
}

TEST_F(AgentHttpTest, CancelReturnsPromptly) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = WaitAgentHTTPRunning(ctx, port_);  // product limits: 60 s
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(AgentLogs, LatestForStreamingAndTailForFailures) {
  test::TempDir dir("agentlogs");
  CreateDirectoryW(platform::ToUtf16Lossy(dir.file("logs")).c_str(), nullptr);
  test::WriteTextFile(dir.file("logs\\HalvexAgent-2024-05-01.log"), "old\n");
  test::WriteTextFile(dir.file("logs\\halvexagent-2024-05-02.log"), "newer\n");
  EXPECT_EQ(LatestAgentLogPath(dir.path()), dir.file("logs\\halvexagent-2024-05-02.log"));

  // A file without the prefix is ignored for streaming but is the newest for the tail.
  Sleep(20);
  std::string big;
  for (int i = 0; big.size() < 10'000; ++i) big += "line " + std::to_string(i) + " of the crash report\n";
  test::WriteTextFile(dir.file("logs\\crash.txt"), big);
  EXPECT_EQ(LatestAgentLogPath(dir.path()), dir.file("logs\\halvexagent-2024-05-02.log"));
  const std::string tail = TailAgentLog(dir.path(), 2048);
  EXPECT_LE(tail.size(), 2048u);
  EXPECT_EQ(tail.rfind("line ", 0), 0u) << "starts with a whole line";
  EXPECT_EQ(big.find(tail), big.size() - tail.size() - 1) << "the end of the file, trimmed";

  test::WriteTextFile(dir.file("logs\\crash.txt"), "  short log \n\n");
  EXPECT_EQ(TailAgentLog(dir.path(), 2048), "short log");
  EXPECT_EQ(TailAgentLog(dir.path(), 0), "");
  EXPECT_EQ(TailAgentLog("", 2048), "");
  EXPECT_EQ(LatestAgentLogPath(dir.file("nowhere")), "");
}

}  // namespace
}  // namespace halvex::installer
