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

// Text made safe for the inside of a PowerShell single-quoted string: PowerShell ends such a
// string at ' and equally at the typographic quotes ‘ ’ ‚ ‛, and reads any of them doubled as
// that one character, so each of them is doubled. The caller adds the enclosing quotes.
std::string EscapePowerShellSingleQuoted(std::string_view s);

}  // namespace halvex::platform
