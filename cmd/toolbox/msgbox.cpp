#include "cmd/toolbox/msgbox.h"

#include <windows.h>

#include "platform/utf.h"

namespace halvex::cmd {

int showMsgBox(std::string_view caption, std::string_view text, unsigned style) {
  const std::wstring wcaption = platform::ToUtf16Lossy(caption);
  const std::wstring wtext = platform::ToUtf16Lossy(text);
  return MessageBoxW(nullptr, wtext.c_str(), wcaption.c_str(), style);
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
