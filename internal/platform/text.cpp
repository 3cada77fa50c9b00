#include "platform/text.h"

#include <windows.h>

#include "platform/utf.h"

namespace halvex::platform {

namespace {

std::wstring mapCase(std::wstring_view s, DWORD flag) {
  if (s.empty()) return std::wstring();
  std::wstring out(s.size(), L'\0');
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flag, s.data(), static_cast<int>(s.size()), out.data(),
                              static_cast<int>(out.size()), nullptr, nullptr, 0);
  if (n <= 0) return std::wstring(s);
  out.resize(static_cast<size_t>(n));
  return out;
}

bool isSpace(unsigned ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; }

}  // namespace

std::wstring ToUpperW(std::wstring_view s) { return mapCase(s, LCMAP_UPPERCASE); }
std::wstring ToLowerW(std::wstring_view s) { return mapCase(s, LCMAP_LOWERCASE); }

std::string ToUpper(std::string_view s) { return ToUtf8Lossy(ToUpperW(ToUtf16Lossy(s))); }
std::string ToLower(std::string_view s) { return ToUtf8Lossy(ToLowerW(ToUtf16Lossy(s))); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a == b) return true;
  return ToLower(a) == ToLower(b);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::wstring_view TrimSpaceW(std::wstring_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string PowerShellQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  out += '\'';
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      out.append(s.substr(i, 3));
      out.append(s.substr(i, 3));
      i += 2;
      continue;
    }
    out += s[i];
  }
  out += '\'';
  return out;
}

}  // namespace halvex::platform
