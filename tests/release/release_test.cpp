// Release lookups against the local mirror, through the machine-wide endpoint overrides.
#include "installer/release.h"

#include <gtest/gtest.h>

#include "installer/download.h"
#include "installer/verify.h"
#include "support/mirror.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

using test::MirrorEndpoints;

TEST(FetchAgentRelease, RegionSelectsApiAndDownloadBase) {
  MirrorEndpoints mirror;
  const struct {
    const char* stored;  // "" = no value
    const char* region;
    const char* version;
  } cases[] = {
      {"", "global", "2.4.1"},
      {"russia", "russia", "2.3.9"},
      {"Russia", "global", "2.4.1"},  // only the exact text selects the regional hosts
      {"global", "global", "2.4.1"},
      {"mars", "global", "2.4.1"},
  };
  for (const auto& c : cases) {
    MirrorEndpoints::SetRegion(c.stored);
    auto rel = FetchAgentRelease(Context::Background());
    ASSERT_TRUE(rel) << c.stored << ": " << rel.error().Message();
    EXPECT_EQ(rel->Version, c.version) << c.stored;
    EXPECT_EQ(rel->DownloadURL,
              MirrorEndpoints::Base(c.region) + "agent/" + std::string(c.version) + "/HalvexAgent.exe")
        << c.stored;
    EXPECT_EQ(rel->Hash.size(), 128u);
  }
}

TEST(FetchAgentRelease, DownloadAddressComesFromKeyNotUrl) {
  MirrorEndpoints mirror("url-elsewhere");
  auto rel = FetchAgentRelease(Context::Background());
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->DownloadURL, MirrorEndpoints::Base("global", "url-elsewhere") + "agent/2.4.1/HalvexAgent.exe");
}

TEST(FetchAgentRelease, ReplyErrors) {
  const struct {
    const char* variant;
    const char* want;  // whole message, or its start when it ends in '*'
  } cases[] = {
      {"no-version", "API response missing version"},
      {"no-version+no-asset", "API response missing version"},
      {"empty-key", "API asset \"HalvexAgent.exe\" has empty key"},
      {"empty-hash", "API asset \"HalvexAgent.exe\" has empty hash"},
      {"status-404", "Zelvo API returned 404 Not Found"},
      {"status-503", "Zelvo API returned 503 Service Unavailable"},
      {"status-304", "Zelvo API returned 304 Not Modified"},
      {"status-204", "Zelvo API returned 204 No Content"},
      {"oversized", "parse API response: *"},
  };
  for (const auto& c : cases) {
    MirrorEndpoints mirror(c.variant);
    auto rel = FetchAgentRelease(Context::Background());
    ASSERT_FALSE(rel) << c.variant;
    const std::string want = c.want;
    if (want.back() == '*') {
      EXPECT_EQ(rel.error().Message().rfind(want.substr(0, want.size() - 1), 0), 0u) << rel.error().Message();
    } else {
      EXPECT_EQ(rel.error().Message(), want) << c.variant;
    }
  }
  // The no-asset message lists the names present, in no particular order.
  MirrorEndpoints mirror("no-asset");
  auto rel = FetchAgentRelease(Context::Background());
  ASSERT_FALSE(rel);
  const std::string msg = rel.error().Message();
  EXPECT_TRUE(msg == "API response has no asset for \"HalvexAgent.exe\" (available: [HalvexAgent.zip README.txt])" ||
              msg == "API response has no asset for \"HalvexAgent.exe\" (available: [README.txt HalvexAgent.zip])")
      << msg;
}

TEST(FetchAgentRelease, CertificateChecksStayOnForReleaseTraffic) {
  MirrorEndpoints mirror;
  auto rel = fetchZelvoRelease(Context::Background(), MirrorEndpoints::TlsBase("global") + "v1/zelvo/windows/x64",
                               "HalvexAgent.exe", "global");
  ASSERT_FALSE(rel) << "a self-signed mirror certificate must be refused";
  EXPECT_EQ(rel.error().Message().rfind("Zelvo API request failed: ", 0), 0u) << rel.error().Message();
}

TEST(FetchAgentRelease, MalformedAddressFailsToBuildTheRequest) {
  for (const char* address : {"not an address", "ftp://127.0.0.1/v1", "https://", "http:///path"}) {
    auto rel = fetchZelvoRelease(Context::Background(), address, "HalvexAgent.exe", "global");
    ASSERT_FALSE(rel) << address;
    EXPECT_EQ(rel.error().Message(),
              std::string("build API request: parse url ") + address + ": not an absolute http(s) address");
  }
}

TEST(FetchAgentRelease, CancelledContextIsTheCause) {
  MirrorEndpoints mirror("stall");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto rel = FetchAgentRelease(ctx);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "read API response: context deadline exceeded");
}

TEST(FetchAgentRelease, DownloadedAgentIsCheckedAgainstThePublishedDigest) {
  test::TempDir dir("rel-digest");
  for (const char* variant : {"ok", "bad-digest"}) {
    MirrorEndpoints mirror(variant);
    auto rel = FetchAgentRelease(Context::Background());
    ASSERT_TRUE(rel) << rel.error().Message();
    const std::string dest = dir.file(std::string(variant) + "\\HalvexAgent.exe");
    ASSERT_TRUE(Download(Context::Background(), rel->DownloadURL, dest));
    auto verified = VerifyHash(dest, rel->Hash);
    if (std::string_view(variant) == "ok") {
      EXPECT_TRUE(verified) << verified.error().Message();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().Message().rfind("SHA-512 mismatch", 0), 0u) << verified.error().Message();
    }
  }
}

TEST(FetchManagerRelease, ManifestVariants) {
  const struct {
    const char* variant;
    const char* version;  // nullptr: failure expected
    const char* error;
  } cases[] = {
      {"ok", "1.8.0", nullptr},
      {"crlf", "1.8.0", nullptr},
      {"single-quoted", "1.8.0", nullptr},
      {"mixed-quotes", "'1.8.0\"", nullptr},
      {"indented-sha", nullptr, "manager manifest missing sha512 field"},
      {"big-manifest", nullptr, "manager manifest missing sha512 field"},
      {"status-503", nullptr, "manager manifest returned 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    MirrorEndpoints mirror(c.variant);
    auto rel = FetchManagerRelease(Context::Background());
    if (c.version) {
      ASSERT_TRUE(rel) << c.variant << ": " << rel.error().Message();
      EXPECT_EQ(rel->Version, c.version) << c.variant;
      EXPECT_EQ(rel->DownloadURL,
                MirrorEndpoints::Base("global", c.variant) + "manager/latest/win32/halvex_manager_win32.exe");
      EXPECT_EQ(rel->Hash.size(), 88u) << "base64 of 64 bytes";
    } else {
      ASSERT_FALSE(rel) << c.variant;
      EXPECT_EQ(rel.error().Message(), c.error);
    }
  }
  MirrorEndpoints mirror;
  MirrorEndpoints::SetRegion("russia");
  auto ru = FetchManagerRelease(Context::Background());
  ASSERT_TRUE(ru);
  EXPECT_EQ(ru->Version, "1.7.5");
}

TEST(FetchRelease, DispatchesByAssetName) {
  MirrorEndpoints mirror;
  EXPECT_EQ(fetchRelease(Context::Background(), "HalvexAgent").value_or(AgentRelease{}).Version, "2.4.1");
  EXPECT_EQ(fetchRelease(Context::Background(), "HalvexManager").value_or(AgentRelease{}).Version, "1.8.0");
  auto other = fetchRelease(Context::Background(), "Halvex\"X");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "unknown asset \"Halvex\\\"X\"");
}

TEST(ParseYAMLScalar, LineRules) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"version: 1.2.3\nsha512: abc\n", "1.2.3"},
      {"  version: 9\nversion: 1\n", "1"},            // indented keys never count
      {"\tversion: 9\n", ""},
      {"version: \"1.0\"\r\nversion: 2\n", "1.0"},     // first match wins; CR removed
      {"version: '1.0'\n", "1.0"},
      {"version: '1.0\"\n", "'1.0\""},
      {"version: '\n", "'"},
      {"version:\n", ""},
      {"version: 1 # note\n", "1 # note"},
      {"Version: 1\n", ""},                            // case-sensitive
      {"versions: 1\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseYAMLScalar(c.text, "version"), c.want) << c.text;
}

}  // namespace
}  // namespace halvex::installer
