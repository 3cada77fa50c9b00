// Files, directories and the process environment: every place that reads, writes, replaces or
// lists files goes through here, so the careful parts (a temporary file in the same folder,
// flushed before it takes the real name; a destination in use moved aside; a find handle
// closed on every path) are written once.
//
// Errors of the single-step helpers are the system's own, without a prefix ("Access is
// denied."), so the caller words the action; the composite helpers name their steps.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/handles.h"

namespace halvex::platform {

// ---- single steps ----

// Opens an existing file for reading. FILE_SHARE_READ | FILE_SHARE_DELETE unless told otherwise.
Result<UniqueFile> OpenForRead(std::string_view path, DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE);
// Creates the file, or truncates an existing one, as an ordinary read-write file.
Result<UniqueFile> CreateForWrite(std::string_view path, DWORD share = FILE_SHARE_READ);
// Writes all of data; a short write is an error.
Status WriteAll(HANDLE file, std::string_view data);
// Streams everything that is left in `from` into `to` through one 256 KiB buffer.
Status CopyData(HANDLE from, HANDLE to);
// Copies all of `from` from its first byte into `to`. Reads name their offset, so `from`'s file
// position is neither used nor moved: a handle kept open for the whole process can be copied again.
Status CopyDataFromStart(HANDLE from, HANDLE to);
// FlushFileBuffers, then CloseHandle: a file that will take a real name is on disk first.
Status FlushAndClose(UniqueFile& file);
// DeleteFileW. A missing file is an error of Kind::NotFound.
Status RemoveFile(std::string_view path);
// MoveFileExW with MOVEFILE_REPLACE_EXISTING (and MOVEFILE_WRITE_THROUGH when asked).
Status RenameFile(std::string_view from, std::string_view to, bool writeThrough = false);

// The whole file; every kind of sharing is allowed, so a file another process is writing (a
// log) can still be read.
Result<std::string> ReadWholeFile(std::string_view path);
// Creates or truncates the file and writes data into it.
Status WriteWholeFile(std::string_view path, std::string_view data);
// ReadWholeFile of source, then WriteWholeFile of destination. Reads first, so a destination
// that is the source itself is left whole.
Status CopyWholeFile(std::string_view source, std::string_view destination);

// ---- replacing a file ----

// Writes data to "<path>.tmp" in the same folder, flushes it and moves it over path in one
// step: a reader (or a crash) sees the old file or the new one, never a half-written one. On
// failure the temporary file is deleted and path is untouched. Errors name the step:
// "open <tmp>: …", "write <tmp>: …", "flush <tmp>: …", "replace <path>: …".
Status WriteFileAtomic(std::string_view path, std::string_view data);

struct ReplaceFailure {
  enum class Stage {
    Rename,  // the temporary file could not take the destination's name
    Remove,  // the destination could neither be deleted nor moved aside
  } stage;
  Error error;  // Rename: the rename's error; Remove: the deletion's error
};

// Puts a finished temporary file in place of a destination that may be in use: the temporary
// file is renamed over the destination; when that fails (a running or read-only executable) the
// destination is deleted, or moved aside to "<dest>.old", and the temporary file renamed to it.
// Consumes tmp: on failure it is deleted and the destination is as before (or its previous
// content is in "<dest>.old" when even moving it back failed).
// A ".old" that cannot be deleted afterwards (still in use) stays behind.
std::optional<ReplaceFailure> ReplaceWithTempFile(const std::string& tmp, const std::string& dest);

// ---- directories ----

struct DirEntry {
  std::string name;
  bool isDirectory = false;
  std::uint64_t size = 0;
  FILETIME modified{};  // last write time
};

// The entries of a directory (without "." and ".."), in the order the file system gives them.
// A directory that does not exist is an error of Kind::NotFound.
Result<std::vector<DirEntry>> ListDirectory(std::string_view dir);

// ---- environment and temporary folder ----

// The variable's value; nothing when it is not set. Read afresh at every call.
std::optional<std::string> LookupEnv(std::string_view name);
// The value, or empty text when it is not set.
std::string Getenv(std::string_view name);

// The user's temporary directory exactly as Windows reports it (GetTempPathW: TMP, TEMP, the
// user profile, the Windows directory), with its trailing separator; empty when Windows gives none.
std::string TempDirectory();

}  // namespace halvex::platform
