#include "installer/install_flow.h"

namespace halvex::installer {

// Not built yet: the operation must fail visibly rather than report an install that never ran.
Status runInstall(const Context&, ProgressQueue&, Options) {
  return Fail("agent install is not available in this build");
}

}  // namespace halvex::installer
