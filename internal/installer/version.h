// Version text: reading it out of an executable, and showing, comparing and equating it.
// A version is read as dotted decimal integers after trimming, lower-casing and dropping one
// leading "v"; any non-numeric part makes the whole version count as 0 when comparing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::installer {

// The display version from the executable's version resource (US-English string table, then
// the fixed file information); empty when none can be read.
std::string ExeProductVersion(std::string_view exePath);

// For every version shown: leading zeros and trailing ".0" beyond three parts vanish.
std::string FormatDisplayVersion(std::string_view version);
// Canonical text for equality: all trailing zero parts beyond the first dropped.
std::string NormalizeVersion(std::string_view version);
bool VersionsEqual(std::string_view a, std::string_view b);
std::vector<std::int64_t> versionParts(std::string_view version);
// -1 when a is older than b, 0 when equal, +1 when a is newer.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace halvex::installer
