// Absolute http(s) addresses as WinHTTP splits them, and the malformed ones.
#include "platform/url.h"

#include <gtest/gtest.h>

namespace halvex::platform::http {
namespace {

TEST(ParseAddress, SplitsHttpAndHttpsAddresses) {
  struct Case {
    std::string url;
    bool https;
    std::wstring host;
    std::uint16_t port;
    std::wstring path;
  } cases[] = {
      {"https://cdn.halvex.io/agent/1.2.3/halvex_agent_setup.exe", true, L"cdn.halvex.io", 443,
       L"/agent/1.2.3/halvex_agent_setup.exe"},
      {"http://127.0.0.1:8091/v1?region=global&x=1", false, L"127.0.0.1", 8091, L"/v1?region=global&x=1"},
      {"https://api.halvex.io", true, L"api.halvex.io", 443, L"/"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.url);
    ASSERT_TRUE(a) << c.url << ": " << a.error().Message();
    EXPECT_EQ(a->https, c.https) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->pathAndQuery, c.path) << c.url;
  }
}

TEST(ParseAddress, MalformedAddressesHaveTheirOwnKind) {
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {"not a url", "parse url not a url: not an absolute http(s) address"},
      {"", "parse url : not an absolute http(s) address"},
      // WinHTTP itself refuses other schemes.
      {"ftp://cdn.halvex.io/agent.exe", "parse url ftp://cdn.halvex.io/agent.exe: not an absolute http(s) address"},
      {"https://bad\xff.host/", ""},  // not UTF-8
      {"https://", "parse url https://: not an absolute http(s) address"},  // no host
      {"http:///path", "parse url http:///path: not an absolute http(s) address"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.url);
    ASSERT_FALSE(a) << c.url;
    EXPECT_TRUE(a.error().Is(Error::Kind::MalformedAddress)) << a.error().Message();
    EXPECT_FALSE(a.error().Win32Code()) << "the caller's input, not a system failure";
    if (!c.message.empty()) {
      EXPECT_EQ(a.error().Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace halvex::platform::http
