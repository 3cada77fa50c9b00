// The one place where text changes between UTF-8 (everywhere inside the program) and UTF-16
// (only at the Win32 boundary). Invalid input is an error, never an empty string.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace halvex::platform {

Result<std::wstring> ToUtf16(std::string_view utf8);
Result<std::string> ToUtf8(std::wstring_view utf16);

// For text that came from Windows itself and is shown or logged: an unpaired surrogate
// becomes U+FFFD instead of failing the whole operation.
std::string ToUtf8Lossy(std::wstring_view utf16);
// For text we build ourselves (constants, paths already validated); invalid bytes become U+FFFD.
std::wstring ToUtf16Lossy(std::string_view utf8);

}  // namespace halvex::platform
