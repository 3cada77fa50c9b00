#include "platform/error.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winerror.h>

namespace halvex {

// An argument whose formatting overwrites the thread's last error, as an allocation or a log
// call may do while a message is built.
struct ClobbersLastError {};

}  // namespace halvex

template <>
struct fmt::formatter<halvex::ClobbersLastError> : fmt::formatter<std::string_view> {
  auto format(const halvex::ClobbersLastError&, fmt::format_context& ctx) const {
    SetLastError(ERROR_SUCCESS);
    return fmt::formatter<std::string_view>::format("path", ctx);
  }
};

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

TEST(Error, TheWindowsCodeIsReadBeforeTheMessageIsFormatted) {
  SetLastError(ERROR_ACCESS_DENIED);
  auto failed = FailWin32f("open {}", ClobbersLastError{});
  EXPECT_EQ(failed.error().Win32Code(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(failed.error().Message().rfind("open path: ", 0), 0u) << failed.error().Message();
}

TEST(Error, CodesKeepTheirOwnNumbering) {
  const Error com = Error::FromHResult(CO_E_CLASSSTRING, "CLSIDFromProgID");
  EXPECT_EQ(com.HResult(), CO_E_CLASSSTRING);
  EXPECT_FALSE(com.Win32Code()) << "an HRESULT is not a Win32 code";
  EXPECT_NE(com.Message().find("0x800401F3"), std::string::npos) << "the code is spelled out: " << com.Message();
  const Error unknown = Error::FromHResult(static_cast<std::int32_t>(0x8002802B), "put Name");
  EXPECT_TRUE(unknown.Message() == "put Name: HRESULT 0x8002802B" || unknown.Message().ends_with("(0x8002802B)"))
      << unknown.Message();

  const Error acl = Error::Wrap(
      Error::WithCode({Error::SystemCode::Domain::Win32, ERROR_INVALID_PARAMETER}, "SetEntriesInAcl: error 87"),
      "set directory ACL");
  EXPECT_EQ(acl.Message(), "set directory ACL: SetEntriesInAcl: error 87");
  EXPECT_EQ(acl.Win32Code(), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(acl.HResult());

  const Error cng = Error::WithCode({Error::SystemCode::Domain::NtStatus, 0xC0000225u}, "BCryptOpenAlgorithmProvider failed: 0xC0000225");
  EXPECT_EQ(cng.NtStatus(), 0xC0000225u);
  EXPECT_FALSE(cng.Win32Code());

  // The innermost code of a numbering wins; other numberings do not hide it.
  const Error mixed = Error::Wrap(Error::Wrap(Error::FromWin32(ERROR_FILE_NOT_FOUND), "inner"), "outer");
  EXPECT_EQ(Error::WrapText(mixed, "x").Win32Code(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST(Error, MalformedAddressIsAKindOfItsOwn) {
  const Error e = Error::Wrap(Error("parse url x: not an absolute http(s) address", Error::Kind::MalformedAddress),
                              "build request");
  EXPECT_TRUE(e.Is(Error::Kind::MalformedAddress));
  EXPECT_FALSE(e.Win32Code());
}

}  // namespace
}  // namespace halvex
