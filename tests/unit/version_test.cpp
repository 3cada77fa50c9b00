#include "installer/version.h"

#include <gtest/gtest.h>

namespace halvex::installer {
namespace {

TEST(Version, FormatAndNormalize) {
  const struct {
    const char* in;
    const char* display;
    const char* normal;
  } cases[] = {
      {"1.0.9.0", "1.0.9", "1.0.9"},
      {"v1.2", "1.2", "1.2"},
      {"1.0.0.0", "1.0.0", "1"},
      {"01.002.0003", "1.2.3", "1.2.3"},
      {"1..3", "1.0.3", "1.0.3"},
      {"V2.0-Beta", "2.0-beta", "2.0-beta"},
      {"   ", "", "0"},
      {"2.0.0", "2.0.0", "2"},
      {"2", "2", "2"},
      {" +1. 2 .0.0.0 ", "1.2.0", "1.2"},
      {"vv1.x", "v1.x", "1.x"},
      {"1.+-2", "1.+-2", "1.+-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDisplayVersion(c.in), c.display) << '"' << c.in << '"';
    EXPECT_EQ(NormalizeVersion(c.in), c.normal) << '"' << c.in << '"';
  }
}

TEST(Version, Compare) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.0.9", "1.0.10", -1}, {"v1.1", "1.1.0", 0},     {"1.10", "1.9", 1},
      {"", "0.0.1", -1},       {"1.1.0-beta", "0", 0},   {"2", "1.99.99", 1},
      {"1.0.9", "1.0.9.1", -1}, {"V1.0.9", "1.0.9", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(versionParts("1.0.0"), (std::vector<std::int64_t>{1, 0, 0}));
  EXPECT_EQ(versionParts("1.x"), (std::vector<std::int64_t>{0}));
}

TEST(Version, Equal) {
  EXPECT_TRUE(VersionsEqual("1.0.9", "1.0.9.0"));
  EXPECT_TRUE(VersionsEqual("v1.0.9", " 1.0.9 "));
  EXPECT_FALSE(VersionsEqual("1.0.9-beta", "1.0.9"));
  EXPECT_FALSE(VersionsEqual("1.0.9", "1.0.10"));
}

}  // namespace
}  // namespace halvex::installer
