#include "cmd/toolbox/update_modes.h"

#include "cmd/toolbox/unavailable.h"

namespace halvex::cmd {

int runApplyToolboxUpdate(bool allUsers, std::int64_t, std::int64_t) {
  return ReportUnavailableMode(allUsers ? "Applying a Toolbox update (/APPLY_TOOLBOX_UPDATE_ALL)"
                                                  : "Applying a Toolbox update (/APPLY_TOOLBOX_UPDATE)");
}

int runLocalToolboxUpdate(std::int64_t, bool) {
  return ReportUnavailableMode("The Toolbox update command (/UPDATE)");
}

// Without the update modes there is no newer package to hand over to: the plain start goes on.
bool tryRunPortableToolboxUpdate() { return false; }

}  // namespace halvex::cmd
