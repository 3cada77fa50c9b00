// Thin registry access. Keys are opened in the native 64-bit view; values are UTF-8 inside.
// A value or key that does not exist is reported with Error::Kind::NotFound so callers can
// tell "absent" from "failed" and decide what absence means for them. Failures carry the
// system's text alone ("Access is denied."); the caller puts the name of its action in front.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/handles.h"

namespace halvex::platform::registry {

class Key {
 public:
  // Opens an existing key for the given access (KEY_WOW64_64KEY is always added).
  static Result<Key> Open(HKEY root, std::string_view path, REGSAM access = KEY_QUERY_VALUE);
  // Opens or creates the key and its missing parents.
  static Result<Key> Create(HKEY root, std::string_view path, REGSAM access = KEY_ALL_ACCESS);

  Result<std::string> ReadString(std::string_view name) const;
  Result<std::uint32_t> ReadDword(std::string_view name) const;
  Status WriteString(std::string_view name, std::string_view value) const;
  Status WriteExpandString(std::string_view name, std::string_view value) const;
  Status WriteDword(std::string_view name, std::uint32_t value) const;
  Status DeleteValue(std::string_view name) const;
  // Names of the direct subkeys in the order the registry returns them. Needs
  // KEY_ENUMERATE_SUB_KEYS (part of KEY_READ).
  Result<std::vector<std::string>> SubkeyNames() const;

  HKEY get() const noexcept { return key_.get(); }

 private:
  explicit Key(UniqueHKey k) : key_(std::move(k)) {}
  UniqueHKey key_;
};

// Deletes a key with all its subkeys and values (native 64-bit view). A missing key counts as deleted.
Status DeleteTree(HKEY root, std::string_view path);
// Deletes one key without subkeys (native 64-bit view). Unlike DeleteTree, a missing key is a
// failure (Kind::NotFound); the error is the system's text without a prefix of its own.
Status DeleteKey(HKEY root, std::string_view path);

}  // namespace halvex::platform::registry
