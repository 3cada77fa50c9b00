#include "platform/registry.h"

#include <gtest/gtest.h>

namespace halvex::platform::registry {
namespace {

constexpr const char* kTestKey = "SOFTWARE\\HalvexToolboxTests\\Registry";

TEST(Registry, WriteReadDeleteAgainstTheRealRegistry) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    ASSERT_TRUE(DeleteTree(root, kTestKey));
    auto key = Key::Create(root, kTestKey);
    ASSERT_TRUE(key) << key.error().Message();
    ASSERT_TRUE(key->WriteString("Text", "C:\\Program Files\\Hälvex"));
    ASSERT_TRUE(key->WriteExpandString("Expand", "%TEMP%\\x"));
    ASSERT_TRUE(key->WriteDword("Number", 2));

    auto reread = Key::Open(root, kTestKey);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->ReadString("Text").value_or("?"), "C:\\Program Files\\Hälvex");
    EXPECT_EQ(reread->ReadString("Expand").value_or("?"), "%TEMP%\\x");
    EXPECT_EQ(reread->ReadDword("Number").value_or(0), 2u);

    // Absent and wrong-typed values are told apart.
    auto missing = reread->ReadString("Missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(Error::Kind::NotFound));
    auto wrongType = reread->ReadString("Number");
    ASSERT_FALSE(wrongType);
    EXPECT_FALSE(wrongType.error().Is(Error::Kind::NotFound));

    ASSERT_TRUE(DeleteTree(root, kTestKey));
    auto gone = Key::Open(root, kTestKey);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(Error::Kind::NotFound));
    EXPECT_TRUE(DeleteTree(root, kTestKey)) << "a missing key counts as deleted";
  }
}

TEST(Registry, FailuresCarryTheSystemTextAloneForTheCallerToName) {
  ASSERT_TRUE(DeleteTree(HKEY_CURRENT_USER, kTestKey));
  auto gone = Key::Open(HKEY_CURRENT_USER, kTestKey);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), Error::FromWin32(ERROR_FILE_NOT_FOUND).Message());

  ASSERT_TRUE(Key::Create(HKEY_CURRENT_USER, kTestKey));
  auto readOnly = Key::Open(HKEY_CURRENT_USER, kTestKey, KEY_QUERY_VALUE);
  ASSERT_TRUE(readOnly);
  auto write = readOnly->WriteString("Text", "x");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().Message(), Error::FromWin32(ERROR_ACCESS_DENIED).Message());
  EXPECT_EQ(write.error().Win32Code(), ERROR_ACCESS_DENIED);
  auto dword = readOnly->WriteDword("Number", 1);
  ASSERT_FALSE(dword);
  EXPECT_EQ(dword.error().Message(), Error::FromWin32(ERROR_ACCESS_DENIED).Message());
  ASSERT_TRUE(DeleteTree(HKEY_CURRENT_USER, kTestKey));
}

}  // namespace
}  // namespace halvex::platform::registry
