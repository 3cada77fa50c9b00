#include "cmd/toolbox/silent.h"

#include <gtest/gtest.h>

namespace halvex::cmd {
namespace {

TEST(Silent, AutoStartWords) {
  const struct {
    const char* word;
    bool fallback;
    bool want;
  } cases[] = {
      {"0", true, false},    {"no", true, false},  {"off", true, false}, {"false", true, false},
      {"1", false, true},    {"on", false, true},  {"yes", false, true}, {"true", false, true},
      {"", true, true},      {"", false, false},   {"maybe", true, true}, {"nein", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBool(c.word, c.fallback), c.want) << c.word;
  // The flag parser lower-cases the word, so "/AUTOSTART=NO" arrives as "no".
  EXPECT_FALSE(parseBool(parseFlags({"/AUTOSTART=NO"}).autoStart, true));
}

TEST(Silent, ProgressLines) {
  EXPECT_EQ(progressLine(7.5, "Downloading…"), "[  7.5%] Downloading…\n");
  EXPECT_EQ(progressLine(100, "Done"), "[100.0%] Done\n");
  EXPECT_EQ(progressLine(0, ""), "[  0.0%] \n");
}

TEST(Silent, ExitCodesOfFailedInstalls) {
  const ErrorCodeTable& table = installErrorCodes();
  const struct {
    const char* text;
    int want;
  } cases[] = {
      {"integrity check failed: SHA-512 mismatch", 4},
      {"pre-downloaded agent INTEGRITY check failed: x", 4},
      {"install service: agent --mode=install failed: exit status 1", 5},
      {"Halvex Agent service failed to start: x", 5},
      {"download agent: server returned 503 Service Unavailable", 3},
      {"fetch agent release: Zelvo API returned 404 Not Found", 3},
      {"fetch agent release: Zelvo API returned 503 Service Unavailable", 3},
      {"fetch agent release: Zelvo API request failed: context deadline exceeded", 3},
      {"write config: probe agent config: x", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(exitCodeFor(c.text, &table), c.want) << c.text;
  EXPECT_EQ(exitCodeFor("integrity check failed", nullptr), 1) << "repair, modify, uninstall have no table";
}

}  // namespace
}  // namespace halvex::cmd
