#include "installer/file_replace.h"

#include <windows.h>

#include "platform/utf.h"

namespace halvex::installer {

namespace {

Status deleteFile(const std::string& path) {
  if (DeleteFileW(platform::ToUtf16Lossy(path).c_str())) return {};
  return FailWin32("");
}

Status renameFile(const std::string& from, const std::string& to) {
  if (MoveFileExW(platform::ToUtf16Lossy(from).c_str(), platform::ToUtf16Lossy(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return FailWin32("");
}

}  // namespace

std::optional<ReplaceFailure> ReplaceWithTempFile(const std::string& tmp, const std::string& dest) {
  using Stage = ReplaceFailure::Stage;
  // One rename over the destination: at every moment the name holds the whole old or the whole
  // new file. Deleting first would leave the name empty until the rename, and a process ended
  // in between (an update killed halfway) would leave no executable at all.
  // Windows refuses to rename over a read-only file; Wine would not, so ask first and let both
  // take the same way.
  const DWORD attrs = GetFileAttributesW(platform::ToUtf16Lossy(dest).c_str());
  const bool readOnly = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  if (!readOnly && renameFile(tmp, dest)) return std::nullopt;
  auto removed = deleteFile(dest);
  if (removed || removed.error().Win32Code() == ERROR_FILE_NOT_FOUND) {
    if (auto st = renameFile(tmp, dest); !st) {
      (void)deleteFile(tmp);
      return ReplaceFailure{Stage::Rename, st.error()};
    }
    return std::nullopt;
  }
  const std::string aside = dest + ".old";
  (void)deleteFile(aside);
  if (auto st = renameFile(dest, aside); !st) {
    (void)deleteFile(tmp);
    return ReplaceFailure{Stage::Remove, removed.error()};
  }
  if (auto st = renameFile(tmp, dest); !st) {
    (void)renameFile(aside, dest);
    (void)deleteFile(tmp);
    return ReplaceFailure{Stage::Rename, st.error()};
  }
  (void)deleteFile(aside);  // stays behind while it is still in use
  return std::nullopt;
}

}  // namespace halvex::installer
