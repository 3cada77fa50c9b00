// The Toolbox update check and the download into the staging folder, against the mirror's
// latest.json and its signed second build (version 1.1.0).
#include "installer/toolbox_update.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "installer/toolbox_paths.h"
#include "installer/verify.h"
#include "platform/paths.h"
#include "platform/utf.h"
#include "support/mirror.h"
#include "support/stand_ins.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

using test::MirrorEndpoints;

constexpr const char* kPublished = "1.1.0";
constexpr const char* kTessorSubject = "CN=TESSOR SOFTWARE GMBH Test Signing, O=Tessor Software GmbH, C=DE\r\n";

std::string nextBuild() { return test::FixturePath("..\\toolbox-next\\HalvexToolbox.exe"); }

// LOCALAPPDATA (and so the staging folder) points into a fresh folder for one test.
class StagingFolder {
 public:
  std::string staged() const { return platform::PathJoin(ToolboxUpdateDir(), "HalvexToolbox-1.1.0.exe"); }

 private:
  test::TempDir dir_{"staging"};
  test::ScopedEnv env_{L"LOCALAPPDATA", dir_.path()};
};

TEST(CheckToolboxUpdate, ComparesWithTheRunningVersion) {
  MirrorEndpoints mirror;
  const auto sha = HashFileSHA256(nextBuild());
  ASSERT_TRUE(sha);
  const struct {
    const char* current;
    bool needsUpdate;
  } cases[] = {{"1.0.9", true}, {"1.1.0", false}, {"v1.1", false}, {"1.2.0", false}, {"", true}};
  for (const auto& c : cases) {
    const ToolboxUpdateInfo info = CheckToolboxUpdate(Context::Background(), c.current);
    EXPECT_EQ(info.Error, "") << c.current;
    EXPECT_EQ(info.Current, c.current);
    EXPECT_EQ(info.Latest, kPublished);
    EXPECT_EQ(info.NeedsUpdate, c.needsUpdate) << c.current;
    EXPECT_EQ(info.SHA256, *sha);
    EXPECT_EQ(info.DownloadURL, MirrorEndpoints::Base("global") + "toolbox/win32/amd64/1.1.0/HalvexToolbox.exe");
    EXPECT_GT(info.Size, 1000);
  }
}

TEST(CheckToolboxUpdate, ManifestFailuresLandInError) {
  const struct {
    const char* variant;
    const char* error;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {"no-version", "latest.json missing version, key, or sha256"},
      {"empty-key", "latest.json missing version, key, or sha256"},
      {"empty-hash", "latest.json missing version, key, or sha256"},
      {"status-404", "latest.json: server returned 404 Not Found"},
      {"status-503", "latest.json: server returned 503 Service Unavailable"},
      {"oversized", "parse latest.json: "},
      {"bom", ""},
  };
  for (const auto& c : cases) {
    MirrorEndpoints mirror(c.variant);
    const ToolboxUpdateInfo info = CheckToolboxUpdate(Context::Background(), "1.0.9");
    const std::string want = c.error;
    if (want.empty()) {
      EXPECT_EQ(info.Error, "") << c.variant;
      EXPECT_TRUE(info.NeedsUpdate) << c.variant;
      continue;
    }
    if (want.ends_with(": ")) {
      EXPECT_TRUE(info.Error.starts_with(want)) << c.variant << ": " << info.Error;
    } else {
      EXPECT_EQ(info.Error, want) << c.variant;
    }
    EXPECT_FALSE(info.NeedsUpdate) << c.variant;
    EXPECT_EQ(info.Latest, "") << c.variant;
    EXPECT_EQ(ToolboxUpdateInfoJSON(info).find("downloadUrl"), std::string::npos) << c.variant;
  }
}

TEST(CheckToolboxUpdate, ReadsTheRegionAtEachCallAndSendsTheMetadataHeaders) {
  MirrorEndpoints mirror;
  for (const char* region : {"russia", "global", "russia"}) {
    MirrorEndpoints::SetRegion(region);
    const ToolboxUpdateInfo info = CheckToolboxUpdate(Context::Background(), "1.0.9");
    EXPECT_EQ(info.Error, "") << region;
    EXPECT_TRUE(info.DownloadURL.starts_with(MirrorEndpoints::Base(region))) << region << ": " << info.DownloadURL;
  }
  const std::string log = test::ReadTextFile(test::ServersDir() + "\\requests.log");
  const auto last = log.rfind("\"path\":\"/russia/ok/toolbox/win32/amd64/latest.json\"");
  ASSERT_NE(last, std::string::npos);
  const std::string line = log.substr(last, log.find('\n', last) - last);
  EXPECT_NE(line.find("\"userAgent\":\"HalvexToolbox/1.0\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"cacheControl\":\"no-cache\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"pragma\":\"no-cache\""), std::string::npos) << line;
}

TEST(DownloadAndVerifyToolboxUpdate, StagesTheCheckedBuild) {
  MirrorEndpoints mirror("upper-sha");
  StagingFolder staging;
  test::StandInPowerShell ps;
  ps.answer(kTessorSubject);
  std::int64_t lastDone = -1;
  auto staged = DownloadAndVerifyToolboxUpdate(Context::Background(), "1.0.9",
                                               [&](std::int64_t done, std::int64_t) { lastDone = done; });
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(staged->Path, staging.staged());
  EXPECT_EQ(staged->Version, kPublished);
  EXPECT_EQ(staged->SHA256, HashFileSHA256(nextBuild()).value());
  EXPECT_EQ(test::ReadTextFile(staged->Path), test::ReadTextFile(nextBuild()));
  EXPECT_GT(lastDone, 0);
  const std::string log = test::ReadTextFile(test::ServersDir() + "\\requests.log");
  EXPECT_NE(log.find("/global/upper-sha/toolbox/win32/amd64/1.1.0/HalvexToolbox.exe?h=" + staged->SHA256),
            std::string::npos)
      << "the query carries the digest in lower case";
  EXPECT_NE(ps.calls().find("Get-AuthenticodeSignature"), std::string::npos);
}

TEST(DownloadAndVerifyToolboxUpdate, AFailedCheckDeletesTheStagedFile) {
  const struct {
    const char* name;
    const char* variant;
    const char* subject;
    const char* current;
    const char* error;  // start of the text
  } cases[] = {
      {"wrong digest", "bad-digest", kTessorSubject, "1.0.9", "SHA-256 mismatch:"},
      {"signer without the publisher word", "ok", "CN=Contoso Ltd, O=Contoso, C=US\r\n", "1.0.9",
       "Authenticode check failed: unexpected publisher \"CN=Contoso Ltd, O=Contoso, C=US\""},
      {"equal version", "ok", kTessorSubject, "1.1.0", "no update available (current 1.1.0, latest 1.1.0)"},
      {"manifest error unchanged", "no-version", kTessorSubject, "1.0.9",
       "latest.json missing version, key, or sha256"},
  };
  for (const auto& c : cases) {
    MirrorEndpoints mirror(c.variant);
    StagingFolder staging;
    test::StandInPowerShell ps;
    ps.answer(c.subject);
    auto staged = DownloadAndVerifyToolboxUpdate(Context::Background(), c.current);
    ASSERT_FALSE(staged) << c.name;
    EXPECT_TRUE(staged.error().Message().starts_with(c.error)) << c.name << ": " << staged.error().Message();
    EXPECT_FALSE(platform::FileExists(staging.staged())) << c.name;
  }
}

}  // namespace
}  // namespace halvex::installer
