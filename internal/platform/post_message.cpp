#include "platform/post_message.h"

namespace halvex::platform {

Status PostPlain(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (PostMessageW(window, message, wParam, lParam)) return {};
  return FailWin32f("post message {}", message);
}

}  // namespace halvex::platform
