// Speaking to the console of whoever started us. The program is a GUI executable, so it has
// no console of its own; when a script or a prompt started it, we borrow the parent's.
#pragma once

#include <string_view>

namespace halvex::platform {

// Attaches to the parent's console, if it has one, and points the standard streams at it.
void AttachParentConsole();

// Prints a line to standard output, or to standard error with the error flag. An error
// that nobody would see on a console (started by double-click) is also shown in a box.
void CLIMessage(std::string_view text, bool isError);

// True when standard output is a console a person is likely looking at.
bool consoleLikelyVisible();

// An error box captioned as given, with no owner window.
void messageBox(std::string_view caption, std::string_view text);

// A message box with the given MB_* style bits and no owner window; the identifier of the
// button pressed, 0 when the box could not be shown.
int MessageBoxNoOwner(std::string_view caption, std::string_view text, unsigned style);

}  // namespace halvex::platform
