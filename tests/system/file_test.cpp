// The file module against Wine's real file system: whole-file copies, atomic writes, putting a
// temporary file in place of one in use, directory listings, environment and temp folder.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex::platform {
namespace {

bool exists(const std::string& path) {
  return GetFileAttributesW(ToUtf16Lossy(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A read-only file refuses deletion but can be renamed, like an executable in use.
void lockAgainstDeletion(const std::string& path) { SetFileAttributesW(ToUtf16Lossy(path).c_str(), FILE_ATTRIBUTE_READONLY); }
void unlock(const std::string& path) { SetFileAttributesW(ToUtf16Lossy(path).c_str(), FILE_ATTRIBUTE_NORMAL); }

TEST(CopyWholeFile, CopiesOverAnExistingFileAndReportsFailures) {
  test::TempDir dir("copy");
  test::WriteTextFile(dir.file("log.json"), std::string(200'000, 'x') + "\nlast line\n");
  test::WriteTextFile(dir.file("copy.json"), std::string(500'000, 'y'));  // longer: must be truncated
  ASSERT_TRUE(CopyWholeFile(dir.file("log.json"), dir.file("copy.json")));
  EXPECT_EQ(test::ReadTextFile(dir.file("copy.json")), test::ReadTextFile(dir.file("log.json")));

  ASSERT_TRUE(CopyWholeFile(dir.file("log.json"), dir.file("log.json")));  // same file: left whole
  EXPECT_EQ(test::ReadTextFile(dir.file("log.json")).size(), 200'000u + 11u);

  auto missing = CopyWholeFile(dir.file("missing.json"), dir.file("other.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read source: ")) << missing.error().Message();
  EXPECT_TRUE(missing.error().Is(Error::Kind::NotFound));
  EXPECT_FALSE(exists(dir.file("other.json"))) << "nothing to read: nothing written";

  auto noDir = CopyWholeFile(dir.file("log.json"), dir.file("no\\such\\dir\\x.json"));
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().Message().starts_with("write destination: ")) << noDir.error().Message();
  EXPECT_EQ(noDir.error().Win32Code(), static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
}

TEST(WriteFileAtomic, ReplacesInOneStepAndLeavesTheOldFileOnFailure) {
  test::TempDir dir("atomic");
  const std::string target = dir.file("config.toml");
  ASSERT_TRUE(WriteFileAtomic(target, "first = 1\n"));
  EXPECT_EQ(test::ReadTextFile(target), "first = 1\n");
  ASSERT_TRUE(WriteFileAtomic(target, "second = 2\n"));
  EXPECT_EQ(test::ReadTextFile(target), "second = 2\n");
  EXPECT_FALSE(exists(target + ".tmp"));

  // A temporary name that cannot be created (a folder holds it): nothing changes.
  CreateDirectoryW(ToUtf16Lossy(target + ".tmp").c_str(), nullptr);
  auto blocked = WriteFileAtomic(target, "third = 3\n");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message().rfind("open " + target + ".tmp: ", 0), 0u) << blocked.error().Message();
  EXPECT_TRUE(blocked.error().Win32Code().has_value());
  EXPECT_EQ(test::ReadTextFile(target), "second = 2\n");
  RemoveDirectoryW(ToUtf16Lossy(target + ".tmp").c_str());

  // A target that cannot be replaced (a folder of that name): the temporary file goes again.
  const std::string folder = dir.file("taken");
  CreateDirectoryW(ToUtf16Lossy(folder).c_str(), nullptr);
  auto refused = WriteFileAtomic(folder, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("replace " + folder + ": ", 0), 0u) << refused.error().Message();
  EXPECT_FALSE(exists(folder + ".tmp"));
}

TEST(ReplaceWithTempFile, PutsTheFileInPlaceAndMovesAnUndeletableOneAside) {
  test::TempDir dir("replace");
  const std::string dest = dir.file("HalvexAgent.exe");
  const std::string tmp = dest + ".tmp";

  test::WriteTextFile(tmp, "new");
  EXPECT_FALSE(ReplaceWithTempFile(tmp, dest)) << "no destination yet";
  EXPECT_EQ(test::ReadTextFile(dest), "new");
  EXPECT_FALSE(exists(tmp));

  test::WriteTextFile(tmp, "newer");
  lockAgainstDeletion(dest);
  EXPECT_FALSE(ReplaceWithTempFile(tmp, dest));
  EXPECT_EQ(test::ReadTextFile(dest), "newer");
  EXPECT_EQ(test::ReadTextFile(dest + ".old"), "new") << "the aside copy is still undeletable";
  unlock(dest + ".old");

  // Nothing to put in place after the destination was moved aside: it is moved back.
  lockAgainstDeletion(dest);
  auto failed = ReplaceWithTempFile(dir.file("missing.tmp"), dest);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->stage, ReplaceFailure::Stage::Rename);
  EXPECT_TRUE(failed->error.Is(Error::Kind::NotFound)) << failed->error.Message();
  EXPECT_EQ(test::ReadTextFile(dest), "newer");
  EXPECT_FALSE(exists(dest + ".old"));
  unlock(dest);
}

TEST(ListDirectory, ListsEntriesWithoutDotsAndReportsAMissingFolder) {
  test::TempDir dir("list");
  test::WriteTextFile(dir.file("a.log"), "12345");
  test::WriteTextFile(dir.file("b.txt"), "");
  CreateDirectoryW(ToUtf16Lossy(dir.file("sub")).c_str(), nullptr);
  auto entries = ListDirectory(dir.path());
  ASSERT_TRUE(entries) << entries.error().Message();
  std::sort(entries->begin(), entries->end(), [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a.log");
  EXPECT_EQ((*entries)[0].size, 5u);
  EXPECT_FALSE((*entries)[0].isDirectory);
  EXPECT_EQ((*entries)[2].name, "sub");
  EXPECT_TRUE((*entries)[2].isDirectory);

  auto empty = ListDirectory(dir.file("sub"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto missing = ListDirectory(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Error::Kind::NotFound)) << missing.error().Message();
}

TEST(Environment, TellsUnsetFromEmptyAndReadsAfresh) {
  const wchar_t* name = L"HALVEX_FILE_TEST_VALUE";
  SetEnvironmentVariableW(name, nullptr);
  EXPECT_FALSE(LookupEnv("HALVEX_FILE_TEST_VALUE"));
  EXPECT_EQ(Getenv("HALVEX_FILE_TEST_VALUE"), "");

  SetEnvironmentVariableW(name, L"C:\\Grüße\\日本");
  EXPECT_EQ(LookupEnv("HALVEX_FILE_TEST_VALUE"), "C:\\Grüße\\日本");
  const std::string longValue(5000, 'v');
  SetEnvironmentVariableW(name, ToUtf16Lossy(longValue).c_str());
  EXPECT_EQ(Getenv("HALVEX_FILE_TEST_VALUE"), longValue);
  SetEnvironmentVariableW(name, nullptr);

  EXPECT_FALSE(LookupEnv(""));
}

TEST(TempDirectory, IsWhatWindowsReportsWithItsSeparator) {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  const std::string dir = TempDirectory();
  EXPECT_EQ(dir, ToUtf8Lossy(std::wstring_view(buf, n)));
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '\\');
}

}  // namespace
}  // namespace halvex::platform
