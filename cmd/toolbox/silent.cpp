#include "cmd/toolbox/silent.h"

#include "platform/console.h"

namespace halvex::cmd {

int runSilent(const flags&) { return platform::ReportUnavailableMode("Silent mode (/S)"); }

}  // namespace halvex::cmd
