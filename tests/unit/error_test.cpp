#include "platform/error.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace halvex {
namespace {

TEST(Error, WrapChainsPrefixesAndKeepsCauseReachable) {
  Error root = Error::FromWin32(ERROR_ACCESS_DENIED, "CreateDirectoryW");
  Error mid = Error::Wrap(root, "create install dir");
  Error top = Error::WrapText(mid, "agent --mode=install failed: " + mid.Message() + "\nsome output");

  EXPECT_EQ(mid.Message().rfind("create install dir: CreateDirectoryW: ", 0), 0u) << mid.Message();
  EXPECT_EQ(top.Message().find("\nsome output"), top.Message().size() - 12);
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), mid.Message());
  EXPECT_EQ(top.Root().Message(), root.Message());
  EXPECT_EQ(top.Win32Code(), ERROR_ACCESS_DENIED);
}

TEST(Error, SystemTextHasNoTrailingLineEnd) {
  const Error e = Error::FromWin32(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(e.Message().empty());
  EXPECT_NE(e.Message().back(), '\n');
  EXPECT_NE(e.Message().back(), '\r');
  EXPECT_TRUE(e.Is(Error::Kind::NotFound));
}

TEST(Error, KindIsFoundAnywhereInTheChain) {
  Error e = Error::Wrap(Error::Wrap(Error("context canceled", Error::Kind::Cancelled), "download"), "install");
  EXPECT_TRUE(e.Is(Error::Kind::Cancelled));
  EXPECT_FALSE(e.Is(Error::Kind::NotFound));
  EXPECT_EQ(e.Message(), "install: download: context canceled");
  EXPECT_FALSE(e.Win32Code().has_value());
}

}  // namespace
}  // namespace halvex
