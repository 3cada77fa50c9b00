#include "platform/embedded.h"

#include "platform/utf.h"

namespace halvex::platform {

std::wstring EmbeddedResourceName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // The build upper-cases with CMake's string(TOUPPER), which only knows ASCII letters.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '/' || c == '.') c = '_';
  }
  return ToUtf16Lossy(out);
}

std::optional<std::string_view> EmbeddedFileIn(HMODULE module, std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::wstring resName = EmbeddedResourceName(name);
  HRSRC info = FindResourceW(module, resName.c_str(), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (info == nullptr) return std::nullopt;
  const DWORD size = SizeofResource(module, info);
  HGLOBAL loaded = LoadResource(module, info);
  if (loaded == nullptr) return std::nullopt;
  const void* data = LockResource(loaded);
  if (data == nullptr) return std::nullopt;
  return std::string_view(static_cast<const char*>(data), size);
}

std::optional<std::string_view> EmbeddedFile(std::string_view name) {
  return EmbeddedFileIn(GetModuleHandleW(nullptr), name);
}

}  // namespace halvex::platform
