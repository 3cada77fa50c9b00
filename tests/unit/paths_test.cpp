#include "platform/paths.h"

#include <gtest/gtest.h>

namespace halvex {
namespace {

TEST(Paths, CleanPath) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:/Program Files/Halvex//Agent/", "C:\\Program Files\\Halvex\\Agent"},
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:\\..\\a", "C:\\a"},
      {"a\\..\\..\\b", "..\\b"},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"", "."},
      {"C:", "C:."},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::CleanPath(c.in), c.want) << c.in;
}

TEST(Paths, DirBaseJoin) {
  EXPECT_EQ(platform::PathDir("C:\\Halvex\\Agent\\HalvexAgent.exe"), "C:\\Halvex\\Agent");
  EXPECT_EQ(platform::PathDir("C:\\HalvexAgent.exe"), "C:\\");
  EXPECT_EQ(platform::PathBase("C:\\Halvex\\Agent\\HalvexAgent.exe"), "HalvexAgent.exe");
  EXPECT_EQ(platform::PathJoin("C:\\Halvex\\", "\\root.txt"), "C:\\Halvex\\root.txt");
}

}  // namespace
}  // namespace halvex
