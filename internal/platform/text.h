// Text helpers shared across modules: Unicode case mapping (through Windows, so it matches
// what the system does with names), trimming and case-insensitive comparison.
#pragma once

#include <string>
#include <string_view>

namespace halvex::platform {

// Full Unicode case mapping; UTF-16 code units map one to one.
std::wstring ToUpperW(std::wstring_view s);
std::wstring ToLowerW(std::wstring_view s);
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// Trims ASCII white space (blank, tab, CR, LF, VT, FF) at both ends.
std::string_view TrimSpace(std::string_view s);
std::wstring_view TrimSpaceW(std::wstring_view s);

// A name or value quoted for a message: double quotes, with backslash escapes for quotes,
// backslashes and control characters; other text kept as it is.
std::string QuoteText(std::string_view s);

// The text as a PowerShell single-quoted string literal: enclosed in ' and every quote mark that
// PowerShell reads as a single quote (' and the typographic ‘ ’ ‚ ‛) doubled, so a path such as
// C:\Users\O’Brien stays one literal whatever it holds.
std::string PowerShellQuote(std::string_view s);

}  // namespace halvex::platform
