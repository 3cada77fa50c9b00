#include "platform/registry.h"

#include <vector>

#include "platform/utf.h"

namespace halvex::platform::registry {

namespace {

// The system's own error, without a prefix of ours: the caller names the action ("open Run
// key: …", "set DisplayName: …"), so the user reads the record it was about, not our wrapper.
std::unexpected<Error> regFail(LSTATUS code) { return FailWin32Code(static_cast<std::uint32_t>(code), {}); }

}  // namespace

Result<Key> Key::Open(HKEY root, std::string_view path, REGSAM access) {
  auto wpath = ToUtf16(path);
  if (!wpath) return std::unexpected(wpath.error());
  UniqueHKey key;
  const LSTATUS rc = RegOpenKeyExW(root, wpath->c_str(), 0, access | KEY_WOW64_64KEY, key.put());
  if (rc != ERROR_SUCCESS) return regFail(rc);
  return Key(std::move(key));
}

Result<Key> Key::Create(HKEY root, std::string_view path, REGSAM access) {
  auto wpath = ToUtf16(path);
  if (!wpath) return std::unexpected(wpath.error());
  UniqueHKey key;
  const LSTATUS rc = RegCreateKeyExW(root, wpath->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     access | KEY_WOW64_64KEY, nullptr, key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return regFail(rc);
  return Key(std::move(key));
}

Result<std::string> Key::ReadString(std::string_view name) const {
  auto wname = ToUtf16(name);
  if (!wname) return std::unexpected(wname.error());
  // Sizes can change between the two calls; retry while the buffer is too small.
  DWORD bytes = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    LSTATUS rc = RegQueryValueExW(key_.get(), wname->c_str(), nullptr, &type, nullptr, &bytes);
    if (rc != ERROR_SUCCESS) return regFail(rc);
    if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail("value is not a string");
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(key_.get(), wname->c_str(), nullptr, &type,
                          reinterpret_cast<BYTE*>(buf.data()), &got);
    if (rc == ERROR_MORE_DATA) {
      bytes = got;
      continue;
    }
    if (rc != ERROR_SUCCESS) return regFail(rc);
    size_t len = got / sizeof(wchar_t);
    // Stored strings may or may not carry their terminating zero.
    while (len > 0 && buf[len - 1] == L'\0') --len;
    return ToUtf8(std::wstring_view(buf.data(), len));
  }
  return Fail("value keeps changing size");
}

Result<std::uint32_t> Key::ReadDword(std::string_view name) const {
  auto wname = ToUtf16(name);
  if (!wname) return std::unexpected(wname.error());
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  const LSTATUS rc = RegQueryValueExW(key_.get(), wname->c_str(), nullptr, &type,
                                      reinterpret_cast<BYTE*>(&value), &size);
  if (rc != ERROR_SUCCESS) return regFail(rc);
  if (type != REG_DWORD || size != sizeof(value)) return Fail("value is not a DWORD");
  return static_cast<std::uint32_t>(value);
}

namespace {

Status writeString(HKEY key, std::string_view name, std::string_view value, DWORD type) {
  auto wname = ToUtf16(name);
  if (!wname) return std::unexpected(wname.error());
  auto wvalue = ToUtf16(value);
  if (!wvalue) return std::unexpected(wvalue.error());
  const DWORD bytes = static_cast<DWORD>((wvalue->size() + 1) * sizeof(wchar_t));
  const LSTATUS rc = RegSetValueExW(key, wname->c_str(), 0, type,
                                    reinterpret_cast<const BYTE*>(wvalue->c_str()), bytes);
  if (rc != ERROR_SUCCESS) return regFail(rc);
  return {};
}

}  // namespace

Status Key::WriteString(std::string_view name, std::string_view value) const {
  return writeString(key_.get(), name, value, REG_SZ);
}

Status Key::WriteExpandString(std::string_view name, std::string_view value) const {
  return writeString(key_.get(), name, value, REG_EXPAND_SZ);
}

Status Key::WriteDword(std::string_view name, std::uint32_t value) const {
  auto wname = ToUtf16(name);
  if (!wname) return std::unexpected(wname.error());
  const DWORD v = value;
  const LSTATUS rc =
      RegSetValueExW(key_.get(), wname->c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
  if (rc != ERROR_SUCCESS) return regFail(rc);
  return {};
}

Status Key::DeleteValue(std::string_view name) const {
  auto wname = ToUtf16(name);
  if (!wname) return std::unexpected(wname.error());
  const LSTATUS rc = RegDeleteValueW(key_.get(), wname->c_str());
  if (rc != ERROR_SUCCESS) return regFail(rc);
  return {};
}

Result<std::vector<std::string>> Key::SubkeyNames() const {
  std::vector<std::string> names;
  // Key names are at most 255 characters.
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    DWORD len = static_cast<DWORD>(std::size(name));
    const LSTATUS rc = RegEnumKeyExW(key_.get(), index, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return regFail(rc);
    names.push_back(ToUtf8Lossy(std::wstring_view(name, len)));
  }
  return names;
}

Status DeleteTree(HKEY root, std::string_view path) {
  auto wpath = ToUtf16(path);
  if (!wpath) return std::unexpected(wpath.error());
  UniqueHKey key;
  LSTATUS rc = RegOpenKeyExW(root, wpath->c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, key.put());
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return regFail(rc);
  rc = RegDeleteTreeW(key.get(), nullptr);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return regFail(rc);
  key.reset();
  rc = RegDeleteKeyExW(root, wpath->c_str(), KEY_WOW64_64KEY, 0);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return regFail(rc);
  return {};
}

Status DeleteKey(HKEY root, std::string_view path) {
  auto wpath = ToUtf16(path);
  if (!wpath) return std::unexpected(wpath.error());
  const LSTATUS rc = RegDeleteKeyExW(root, wpath->c_str(), KEY_WOW64_64KEY, 0);
  if (rc != ERROR_SUCCESS) return regFail(rc);
  return {};
}

}  // namespace halvex::platform::registry
