#pragma once

#include <string_view>

namespace halvex::cmd {

// Copies the whole source file over the destination (created or truncated). Best effort:
// the silent mode uses it for its log copy, and a failure there must not change its outcome.
void copyFile(std::string_view source, std::string_view destination);

}  // namespace halvex::cmd
