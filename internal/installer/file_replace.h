// Putting a finished temporary file in place of a destination that may be in use: rename it over
// the destination, or when that fails (a running executable), move the destination aside to
// "<dest>.old" first.
// Shared by the downloader and the file copy of the setup flows, which word their errors
// differently, so the failure says which stage failed.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace halvex::installer {

struct ReplaceFailure {
  enum class Stage {
    Rename,  // the temporary file could not take the destination's name
    Remove,  // the destination could neither be deleted nor moved aside
  } stage;
  Error error;  // Rename: the rename's error; Remove: the deletion's error
};

// Consumes tmp: on failure it is deleted and the destination is as before (or its previous
// content is in "<dest>.old" when even moving it back failed).
std::optional<ReplaceFailure> ReplaceWithTempFile(const std::string& tmp, const std::string& dest);

}  // namespace halvex::installer
