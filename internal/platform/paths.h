// Path text helpers (Windows rules) and small file-system queries.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace halvex::platform {

// Lexical clean-up: separators made backslashes, repeated separators collapsed, "." removed,
// ".." resolved against the element before it; the volume ("C:" or "\\server\share") is kept.
// An empty result becomes "." ("C:" becomes "C:."; a share alone stays as it is).
std::string CleanPath(std::string_view path);
// Everything before the last separator, cleaned ("C:\a\b.exe" → "C:\a").
std::string PathDir(std::string_view path);
// The last element ("C:\a\b.exe" → "b.exe").
std::string PathBase(std::string_view path);
// Joins with one backslash between the parts.
std::string PathJoin(std::string_view a, std::string_view b);

// The absolute form of a path (relative ones against the current directory), cleaned.
Result<std::string> AbsolutePath(std::string_view path);
// The outermost folder of `path` that does not exist yet, i.e. the first one CreateDirectories
// would make; empty when the whole path exists.
std::string FirstMissingDir(std::string_view path);

// Creates the directory and every missing parent; an existing directory is success.
Status CreateDirectories(const std::string& path);

bool FileExists(std::string_view path);       // exists and is not a directory
bool DirectoryExists(std::string_view path);

}  // namespace halvex::platform
