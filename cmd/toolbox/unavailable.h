// Run modes this build does not contain yet.
#pragma once

#include <string_view>

namespace halvex::cmd {

// Says that the mode is not available (console, or a box when no console is visible), logs
// it, and gives the exit code the mode ends with.
int ReportUnavailableMode(std::string_view what);

}  // namespace halvex::cmd
