#include "platform/text.h"

#include <gtest/gtest.h>

namespace halvex::platform {
namespace {

TEST(PowerShellQuote, DoublesEveryMarkPowerShellReadsAsASingleQuote) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "''"},
      {R"(C:\Program Files\Halvex)", R"('C:\Program Files\Halvex')"},
      {"C:\\Users\\O'Neil", "'C:\\Users\\O''Neil'"},
      {"C:\\Users\\O\u2019Brien", "'C:\\Users\\O\u2019\u2019Brien'"},                      // ’
      {"\u2018a\u201Ab\u201Bc", "'\u2018\u2018a\u201A\u201Ab\u201B\u201Bc'"},              // ‘ ‚ ‛
      {"''", "''''''"},
      {"$env:TEMP `n \"x\"", "'$env:TEMP `n \"x\"'"},  // nothing expands inside single quotes
      // Neighbours of the quote marks stay single: “ (U+201C) and – (U+2013).
      {"\u201C\u2013", "'\u201C\u2013'"},
      {"\xE2\x80", "'\xE2\x80'"},  // a cut-off sequence is copied as it is
  };
  for (const auto& c : cases) EXPECT_EQ(PowerShellQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace halvex::platform
