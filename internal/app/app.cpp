#include "app/app.h"

#include <string>

#include "platform/console.h"

namespace halvex::app {

int Run(std::string_view, std::string_view windowMode) {
  return platform::ReportUnavailableMode("The installer window (" + std::string(windowMode) + ")");
}

int RunToolbox(std::string_view, bool) { return platform::ReportUnavailableMode("The tray hub"); }

}  // namespace halvex::app
