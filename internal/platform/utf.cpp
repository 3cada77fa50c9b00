#include "platform/utf.h"

#include <windows.h>

#include <climits>

namespace halvex::platform {

Result<std::wstring> ToUtf16(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > static_cast<size_t>(INT_MAX)) return Fail("utf-16 conversion: text too long");
  const int len = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
  if (n <= 0) return FailWin32("utf-16 conversion");
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, out.data(), n) != n) {
    return FailWin32("utf-16 conversion");
  }
  return out;
}

Result<std::string> ToUtf8(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  if (utf16.size() > static_cast<size_t>(INT_MAX)) return Fail("utf-8 conversion: text too long");
  const int len = static_cast<int>(utf16.size());
  const int n =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return FailWin32("utf-8 conversion");
  std::string out(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), len, out.data(), n, nullptr,
                          nullptr) != n) {
    return FailWin32("utf-8 conversion");
  }
  return out;
}

std::string ToUtf8Lossy(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > static_cast<size_t>(INT_MAX)) return std::string();
  const int len = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring ToUtf16Lossy(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) return std::wstring();
  const int len = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
  return out;
}

}  // namespace halvex::platform
