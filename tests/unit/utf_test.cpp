#include "platform/utf.h"

#include <gtest/gtest.h>

namespace halvex {
namespace {

TEST(Utf, RoundTripsOneToFourByteSequences) {
  const std::string samples[] = {"", "plain", "Grüße", "€ sign", "日本語", "😀 emoji 𝄞"};
  for (const auto& s : samples) {
    auto wide = platform::ToUtf16(s);
    ASSERT_TRUE(wide) << s;
    auto back = platform::ToUtf8(*wide);
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  // A supplementary character becomes a surrogate pair.
  auto pair = platform::ToUtf16("😀");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->size(), 2u);
}

TEST(Utf, InvalidInputIsAnErrorNotEmptyText) {
  EXPECT_FALSE(platform::ToUtf16("\xC3\x28"));         // bad continuation byte
  EXPECT_FALSE(platform::ToUtf16("\xF0\x9F\x98"));     // truncated 4-byte sequence
  EXPECT_FALSE(platform::ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))));  // lone surrogate
  EXPECT_EQ(platform::ToUtf8Lossy(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace halvex
