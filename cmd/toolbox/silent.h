// Silent Agent install, repair, modify and uninstall for scripts ("/S").
#pragma once

#include "cmd/toolbox/flags.h"

namespace halvex::cmd {

int runSilent(const flags& f);

}  // namespace halvex::cmd
