// The update manifest's reading rules, the check's JSON form and the download address.
#include "installer/toolbox_update.h"

#include <gtest/gtest.h>

namespace halvex::installer {
namespace {

TEST(ToolboxUpdateInfo, JSONOmitsEmptyAndZeroMembers) {
  const struct {
    ToolboxUpdateInfo info;
    const char* json;
  } cases[] = {
      {{.Current = "1.0.9"}, R"({"current":"1.0.9","latest":"","needsUpdate":false})"},
      {{.Current = "1.0.9", .Error = "latest.json: server returned 404 Not Found"},
       R"({"current":"1.0.9","latest":"","needsUpdate":false,"error":"latest.json: server returned 404 Not Found"})"},
      {{.Current = "1.0.9", .Latest = "1.1.0", .NeedsUpdate = true, .SHA256 = "ab", .DownloadURL = "https://c/k",
        .Size = 42},
       R"({"current":"1.0.9","latest":"1.1.0","needsUpdate":true,"sha256":"ab","downloadUrl":"https://c/k","size":42})"},
      {{.Current = "1.1.0", .Latest = "1.1.0", .SHA256 = "ab", .DownloadURL = "https://c/k"},
       R"({"current":"1.1.0","latest":"1.1.0","needsUpdate":false,"sha256":"ab","downloadUrl":"https://c/k"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolboxUpdateInfoJSON(c.info), c.json);
}

TEST(ToolboxManifest, RequiredMembersAndTolerance) {
  const std::string ok =
      R"({"schemaVersion":1,"channel":"stable","version":"1.1.0","publishedAt":"x","artifact":{"filename":"f",)"
      R"("size":123,"sha256":"AB12","key":"toolbox/k.exe"},"minOsBuild":9600,"releaseNotesUrl":"u","extra":[1]})";
  const struct {
    const char* name;
    std::string body;
    const char* error;  // empty: parses
  } cases[] = {
      {"complete, unknown keys ignored", ok, ""},
      {"byte order mark dropped", "\xEF\xBB\xBF" + ok, ""},
      {"missing version", R"({"artifact":{"sha256":"a","key":"k"}})", "latest.json missing version, key, or sha256"},
      {"empty key", R"({"version":"1","artifact":{"sha256":"a","key":""}})",
       "latest.json missing version, key, or sha256"},
      {"no sha256", R"({"version":"1","artifact":{"key":"k"}})", "latest.json missing version, key, or sha256"},
      {"version of the wrong type", R"({"version":2,"artifact":{"sha256":"a","key":"k"}})",
       "latest.json missing version, key, or sha256"},
      {"not an object", "[1,2]", "parse latest.json: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto m = parseToolboxManifest(c.body);
    if (*c.error == '\0') {
      ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
      EXPECT_EQ(m->Version, "1.1.0") << c.name;
      EXPECT_EQ(m->Artifact.Size, 123) << c.name;
      EXPECT_EQ(m->Artifact.SHA256, "AB12") << c.name << ": kept as published";
      EXPECT_EQ(m->Artifact.Key, "toolbox/k.exe") << c.name;
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Message(), c.error) << c.name;
    }
  }
  auto broken = parseToolboxManifest(R"({"version":)");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("parse latest.json: ")) << broken.error().Message();
}

TEST(ToolboxManifest, DownloadAddressCarriesTheLowerCaseDigest) {
  EXPECT_EQ(toolboxDownloadURL("https://cdn.halvex.io/", "toolbox/1.1.0/HalvexToolbox.exe", "ABCdef01"),
            "https://cdn.halvex.io/toolbox/1.1.0/HalvexToolbox.exe?h=abcdef01");
  EXPECT_EQ(toolboxDownloadURL("https://cdn.halvex.io/", "k", ""), "https://cdn.halvex.io/k");
}

}  // namespace
}  // namespace halvex::installer
