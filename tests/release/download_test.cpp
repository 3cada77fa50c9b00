// Downloads from the local mirror.
#include "installer/download.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <thread>
#include <vector>

#include "platform/utf.h"
#include "support/mirror.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

using namespace std::chrono_literals;
using test::MirrorEndpoints;

struct Call {
  std::int64_t done, total;
};

bool exists(const std::string& path) { return GetFileAttributesW(platform::ToUtf16Lossy(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string agentUrl(std::string_view variant = "ok") {
  return MirrorEndpoints::Base("global", variant) + "agent/2.4.1/HalvexAgent.exe";
}

TEST(Download, WritesTheFileWithProgressAndMissingDirectories) {
  test::TempDir dir("dl");
  const std::string dest = dir.file("a\\b\\HalvexAgent.exe");
  std::vector<Call> calls;
  auto st = Download(Context::Background(), agentUrl(), dest, [&](auto d, auto t) { calls.push_back({d, t}); });
  ASSERT_TRUE(st) << st.error().Message();
  const std::string got = test::ReadTextFile(dest);
  EXPECT_EQ(got, test::ReadTextFile(test::FixturePath("stand_in_agent.exe")));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().done, static_cast<std::int64_t>(got.size()));
  EXPECT_EQ(calls.back().total, static_cast<std::int64_t>(got.size()));
  EXPECT_FALSE(exists(dest + ".download"));
}

TEST(Download, WithoutDeclaredLengthEveryTotalIsMinusOne) {
  test::TempDir dir("dl-nolength");
  std::vector<Call> calls;
  auto st = Download(Context::Background(), MirrorEndpoints::Base("global", "nolength") + "files/large",
                     dir.file("large.bin"), [&](auto d, auto t) { calls.push_back({d, t}); });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_EQ(c.total, -1);
  EXPECT_EQ(calls.back().done, 64LL * 1024 * 1024);
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].done, calls[i - 1].done);
}

TEST(Download, EmptyBodyGivesEmptyFileAndOneFinalCall) {
  test::TempDir dir("dl-empty");
  std::vector<Call> calls;
  auto st = Download(Context::Background(), MirrorEndpoints::Base("global") + "files/empty", dir.file("e.bin"),
                     [&](auto d, auto t) { calls.push_back({d, t}); });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(exists(dir.file("e.bin")));
  EXPECT_EQ(test::ReadTextFile(dir.file("e.bin")), "");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].done, 0);
  EXPECT_EQ(calls[0].total, 0);
}

TEST(Download, FailuresLeaveDestinationUntouchedAndNoTempFile) {
  const struct {
    std::string url;
    std::string wantPrefix;
  } cases[] = {
      {agentUrl("status-404"), "server returned 404 Not Found"},
      {agentUrl("drop"), "read: "},
      {"http://127.0.0.1:1/nothing-listens", "HTTP GET: "},
      {"not a url", "build request: parse url not a url: not an absolute http(s) address"},
      {"ftp://127.0.0.1/agent.exe", "build request: parse url ftp://127.0.0.1/agent.exe: "},
  };
  for (const auto& c : cases) {
    test::TempDir dir("dl-fail");
    const std::string dest = dir.file("HalvexAgent.exe");
    test::WriteTextFile(dest, "previous");
    auto st = Download(Context::Background(), c.url, dest);
    ASSERT_FALSE(st) << c.url;
    EXPECT_EQ(st.error().Message().rfind(c.wantPrefix, 0), 0u) << st.error().Message();
    EXPECT_EQ(st.error().Is(Error::Kind::MalformedAddress), c.wantPrefix.starts_with("build request"))
        << st.error().Message();
    EXPECT_EQ(test::ReadTextFile(dest), "previous") << c.url;
    EXPECT_FALSE(exists(dest + ".download")) << c.url;
  }
}

TEST(Download, CancellationBeforeAndDuringTheTransfer) {
  test::TempDir dir("dl-cancel");
  const std::string dest = dir.file("HalvexAgent.exe");
  test::WriteTextFile(dest, "previous");

  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto before = Download(cancelled, agentUrl(), dest);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "HTTP GET: context canceled");

  // A stalled body: the read is interrupted when the deadline passes.
  auto [ctx, stop] = Context::WithTimeout(Context::Background(), 500ms);
  const auto start = std::chrono::steady_clock::now();
  auto during = Download(ctx, agentUrl("stall"), dest);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().Message(), "read: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(test::ReadTextFile(dest), "previous");
  EXPECT_FALSE(exists(dest + ".download"));
}

TEST(Download, UndeletableDestinationIsMovedAsideAndReplaced) {
  test::TempDir dir("dl-locked");
  const std::string dest = dir.file("HalvexAgent.exe");
  test::WriteTextFile(dest, "previous");
  // A read-only file refuses deletion but can be renamed, like an executable in use.
  SetFileAttributesW(platform::ToUtf16Lossy(dest).c_str(), FILE_ATTRIBUTE_READONLY);
  auto st = Download(Context::Background(), agentUrl(), dest);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(test::ReadTextFile(dest), test::ReadTextFile(test::FixturePath("stand_in_agent.exe")));
  // The aside copy is still undeletable, so it stays behind with the previous content.
  EXPECT_EQ(test::ReadTextFile(dest + ".old"), "previous");
  EXPECT_FALSE(exists(dest + ".download"));
  SetFileAttributesW(platform::ToUtf16Lossy(dest + ".old").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Download, SendsTheProductHeaders) {
  test::TempDir dir("dl-headers");
  ASSERT_TRUE(Download(Context::Background(), agentUrl() + "?headers-check", dir.file("x.exe")));
  const std::string log = test::ReadTextFile(test::ServersDir() + "\\requests.log");
  const size_t at = log.rfind("headers-check");
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(R"("userAgent":"HalvexToolbox/1.0")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("cacheControl":"no-cache")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("pragma":"no-cache")"), std::string::npos) << line;
}

}  // namespace
}  // namespace halvex::installer
