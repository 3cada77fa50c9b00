// Native message boxes for the few places that speak to the user before any window exists.
#pragma once

#include <string_view>

namespace halvex::cmd {

// MessageBoxW with no owner window; returns the identifier of the button pressed.
int showMsgBox(std::string_view caption, std::string_view text, unsigned style);
// OK and Cancel with a question icon (style 33); true when OK was pressed.
bool showNativeConfirm(std::string_view caption, std::string_view text);
// Error icon (style 16).
void showNativeError(std::string_view caption, std::string_view text);
// Information icon (style 64).
void showNativeInfo(std::string_view caption, std::string_view text);

}  // namespace halvex::cmd
