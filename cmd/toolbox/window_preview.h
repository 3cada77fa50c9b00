// The window run modes as far as this build has them: the installer window and the hub open
// the page window (with WebView2 made ready first, behind the splash, unless the browser host
// serves the page) and answer the page through a provisional bridge. The provisional bridge
// knows "getState", "splashDone", "exit", "echo" (replies with its arguments) and
// "previewEvents" (pushes one of every host event, for the placeholder page); every other
// method is refused with "unknown method: <name>".
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace halvex::cmd {

// One window of the given page mode ("install", "toolbox", …); returns the exit code once it
// has closed. `tray` selects the panel shape of the hub; `openAtStart` reveals it at once.
int runWindowPreview(std::string_view version, std::string_view mode, bool tray, bool openAtStart);

// The provisional bridge's reply to one request text (exposed for tests); `act` performs the
// window actions the replies ask for.
struct PreviewActions {
  std::function<void()> splashDone;
  std::function<void()> exit;
  std::function<void()> previewEvents;
};
std::string previewReply(std::string_view request, std::string_view version, std::string_view mode,
                         const PreviewActions& act);

}  // namespace halvex::cmd
