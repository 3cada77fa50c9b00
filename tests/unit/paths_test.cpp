#include "platform/paths.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/utf.h"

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
      {"C:\\", "C:\\"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"//server/share/", "\\\\server\\share\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::CleanPath(c.in), c.want) << c.in;
}

TEST(Paths, DirBaseJoin) {
  EXPECT_EQ(platform::PathDir("C:\\Halvex\\Agent\\HalvexAgent.exe"), "C:\\Halvex\\Agent");
  EXPECT_EQ(platform::PathDir("C:\\HalvexAgent.exe"), "C:\\");
  EXPECT_EQ(platform::PathBase("C:\\Halvex\\Agent\\HalvexAgent.exe"), "HalvexAgent.exe");
  EXPECT_EQ(platform::PathJoin("C:\\Halvex\\", "\\root.txt"), "C:\\Halvex\\root.txt");
}

TEST(Paths, AbsolutePathAndFirstMissingDir) {
  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  ASSERT_GT(n, 0u);
  const std::string here = platform::CleanPath(platform::ToUtf8Lossy(std::wstring_view(cwd, n)));
  EXPECT_EQ(platform::AbsolutePath("relagent").value_or("?"), platform::PathJoin(here, "relagent"));
  EXPECT_EQ(platform::AbsolutePath(".\\a\\..\\b\\").value_or("?"), platform::PathJoin(here, "b"));
  EXPECT_EQ(platform::AbsolutePath("C:\\x\\..\\Agent").value_or("?"), "C:\\Agent");
  EXPECT_FALSE(platform::AbsolutePath(""));

  EXPECT_EQ(platform::FirstMissingDir(here), "");
  EXPECT_EQ(platform::FirstMissingDir(here + "\\no-such-a\\b\\c"), here + "\\no-such-a");
}

}  // namespace
}  // namespace halvex
