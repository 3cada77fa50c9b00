#include "cmd/toolbox/msgbox.h"

#include <windows.h>

#include "platform/console.h"

namespace halvex::cmd {

int showMsgBox(std::string_view caption, std::string_view text, unsigned style) {
  return platform::MessageBoxNoOwner(caption, text, style);
}

bool showNativeConfirm(std::string_view caption, std::string_view text) {
  return showMsgBox(caption, text, MB_OKCANCEL | MB_ICONQUESTION) == IDOK;
}

void showNativeError(std::string_view caption, std::string_view text) {
  showMsgBox(caption, text, MB_ICONERROR);
}

void showNativeInfo(std::string_view caption, std::string_view text) {
  showMsgBox(caption, text, MB_ICONINFORMATION);
}

}  // namespace halvex::cmd
