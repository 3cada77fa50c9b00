// The native styling of the page windows: borderless splash and panel shapes, the framed
// wizard window, placement centred on the primary screen or docked at the work area's
// bottom-right corner. Each routine does nothing for a null handle and ignores what the system
// calls return (an older system simply keeps square corners). Sizes are pixels at 96 DPI,
// scaled to the window's DPI.
#pragma once

#include <windows.h>

namespace halvex::ui {

// The primary work area; when its right edge comes back 0, the screen's size is used.
RECT workArea();

void applyBorderlessStyleTo(HWND window);
void hideFromTaskbarTo(HWND window);
void addWindowChromeTo(HWND window, int width, int height);
void centerWindowTo(HWND window, int width, int height);
void activateWindowTo(HWND window);
void positionNearTrayTo(HWND window, int width, int height);
void revealNearTrayTo(HWND window, int width, int height);

// Hides the window whenever it is deactivated, by replacing its window procedure with one that
// first passes every message on. The result restores the previous procedure when destroyed and
// must live as long as the window.
class AutoClose {
 public:
  explicit AutoClose(HWND window);
  ~AutoClose();
  AutoClose(const AutoClose&) = delete;
  AutoClose& operator=(const AutoClose&) = delete;

 private:
  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  HWND window_;
  WNDPROC previous_ = nullptr;
};

}  // namespace halvex::ui
