#include "cmd/toolbox/unavailable.h"

#include <string>

#include "logging/log.h"
#include "logging/logger.h"
#include "platform/console.h"

namespace halvex::cmd {

int ReportUnavailableMode(std::string_view what) {
  logging::Logger& logger = logging::Init();
  LogError("run mode not available in this build", {{"mode", what}});
  logger.Close();
  std::string text(what);
  text += " is not available in this build of Halvex Toolbox.";
  platform::CLIMessage(text, true);
  return 1;
}

}  // namespace halvex::cmd
