#include "installer/version.h"

#include <windows.h>

#include <charconv>
#include <optional>

#include "platform/system_dll.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace halvex::installer {

namespace {

std::string prepare(std::string_view text) {
  std::string s = platform::ToLower(platform::TrimSpace(text));
  if (!s.empty() && s.front() == 'v') s.erase(0, 1);
  return s;
}

// One dotted part: blank is 0, otherwise a signed decimal within 64 bits, else non-numeric.
std::optional<std::int64_t> readPart(std::string_view part) {
  part = platform::TrimSpace(part);
  if (part.empty()) return 0;
  // An optional sign, then digits only: "+-1" and "1a" are non-numeric.
  std::string_view digits = part;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view number = part.front() == '+' ? digits : part;
  std::int64_t value = 0;
  const char* end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Parses every part; nullopt when one is non-numeric.
std::optional<std::vector<std::int64_t>> readParts(std::string_view prepared) {
  std::vector<std::int64_t> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = prepared.find('.', start);
    auto part = readPart(prepared.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string join(const std::vector<std::int64_t>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(parts[i]);
  }
  return out;
}

void dropTrailingZeros(std::vector<std::int64_t>& parts, size_t keep) {
  while (parts.size() > keep && parts.back() == 0) parts.pop_back();
}

// version.dll is bound from the system directory, never from next to the executable.
const platform::SystemFunction<decltype(&GetFileVersionInfoSizeW)> getFileVersionInfoSize(
    L"version.dll", "GetFileVersionInfoSizeW");
const platform::SystemFunction<decltype(&GetFileVersionInfoW)> getFileVersionInfo(L"version.dll",
                                                                                    "GetFileVersionInfoW");
const platform::SystemFunction<decltype(&VerQueryValueW)> verQueryValue(L"version.dll", "VerQueryValueW");

// VerQueryValueW of a string value: counts only with a non-null pointer and a non-zero length.
std::string queryString(const std::vector<BYTE>& block, const wchar_t* subBlock) {
  void* ptr = nullptr;
  UINT len = 0;
  if (!verQueryValue(block.data(), subBlock, &ptr, &len) || ptr == nullptr || len == 0) return std::string();
  const auto* text = static_cast<const wchar_t*>(ptr);
  // Read up to the terminating zero, never past the length the resource reports.
  size_t n = 0;
  while (n < len && text[n] != L'\0') ++n;
  return platform::ToUtf8Lossy(std::wstring_view(text, n));
}

}  // namespace

std::string FormatDisplayVersion(std::string_view version) {
  const std::string prepared = prepare(version);
  if (prepared.empty()) return std::string();
  auto parts = readParts(prepared);
  if (!parts) return std::string(platform::TrimSpace(prepared));
  dropTrailingZeros(*parts, 3);
  return join(*parts);
}

std::string NormalizeVersion(std::string_view version) {
  const std::string prepared = prepare(version);
  if (prepared.empty()) return "0";
  auto parts = readParts(prepared);
  if (!parts) return std::string(platform::TrimSpace(prepare(prepared)));
  dropTrailingZeros(*parts, 1);
  return join(*parts);
}

bool VersionsEqual(std::string_view a, std::string_view b) { return NormalizeVersion(a) == NormalizeVersion(b); }

std::vector<std::int64_t> versionParts(std::string_view version) {
  const std::string prepared = prepare(version);
  if (prepared.empty()) return {0};
  auto parts = readParts(prepared);
  if (!parts) return {0};
  return *parts;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const auto pa = versionParts(a);
  const auto pb = versionParts(b);
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < pa.size() ? pa[i] : 0;
    const std::int64_t y = i < pb.size() ? pb[i] : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

std::string ExeProductVersion(std::string_view exePath) {
  auto wpath = platform::ToUtf16(exePath);
  if (!wpath || wpath->empty()) return std::string();
  if (!getFileVersionInfoSize || !getFileVersionInfo || !verQueryValue) return std::string();
  const DWORD size = getFileVersionInfoSize(wpath->c_str(), nullptr);
  if (size == 0) return std::string();
  std::vector<BYTE> block(size);
  if (!getFileVersionInfo(wpath->c_str(), 0, size, block.data())) return std::string();

  // Only the US-English Unicode table counts; others fall through to the fixed information.
  std::string text = queryString(block, L"\\StringFileInfo\\040904B0\\ProductVersion");
  if (!text.empty()) return FormatDisplayVersion(text);
  text = queryString(block, L"\\StringFileInfo\\040904B0\\FileVersion");
  if (!text.empty()) return FormatDisplayVersion(text);

  void* ptr = nullptr;
  UINT len = 0;
  if (verQueryValue(block.data(), L"\\", &ptr, &len) && ptr != nullptr && len >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(ptr);
    const std::string fixed = std::to_string(HIWORD(info->dwProductVersionMS)) + "." +
                              std::to_string(LOWORD(info->dwProductVersionMS)) + "." +
                              std::to_string(HIWORD(info->dwProductVersionLS));
    return FormatDisplayVersion(fixed);
  }
  return std::string();
}

}  // namespace halvex::installer
