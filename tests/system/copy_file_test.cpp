#include "cmd/toolbox/copy_file.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace halvex::cmd {
namespace {

TEST(CopyFile, CopiesOverAnExistingFileAndIgnoresFailures) {
  test::TempDir dir("copy");
  test::WriteTextFile(dir.file("log.json"), std::string(200'000, 'x') + "\nlast line\n");
  test::WriteTextFile(dir.file("copy.json"), std::string(500'000, 'y'));  // longer: must be truncated
  copyFile(dir.file("log.json"), dir.file("copy.json"));
  EXPECT_EQ(test::ReadTextFile(dir.file("copy.json")), test::ReadTextFile(dir.file("log.json")));

  copyFile(dir.file("log.json"), dir.file("log.json"));  // same file: left whole
  EXPECT_EQ(test::ReadTextFile(dir.file("log.json")).size(), 200'000u + 11u);

  copyFile(dir.file("missing.json"), dir.file("other.json"));  // nothing to read: nothing written
  EXPECT_EQ(test::ReadTextFile(dir.file("other.json")), "");
  copyFile(dir.file("log.json"), dir.file("no\\such\\dir\\x.json"));  // no error surfaces
}

}  // namespace
}  // namespace halvex::cmd
