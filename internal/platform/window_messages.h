// Every private window message of the program, in one place so no two windows' numbers clash
// and none drifts from what other processes send. Numbered from WM_APP; the first three are
// fixed, because other processes send them: a second start of the program posts the open
// request to the running hub's tray window, and the hub's quit action posts the quit request.
#pragma once

#include <windows.h>

namespace halvex::platform::msg {

// The tray window ("HalvexToolboxTrayWnd").
inline constexpr UINT kTrayIconCallback = WM_APP + 1;  // 32769: mouse or keyboard event on the icon
inline constexpr UINT kTrayOpen = WM_APP + 2;          // 32770: show the hub (sent by a second start)
inline constexpr UINT kTrayQuit = WM_APP + 3;          // 32771: remove the icon and end the loop

// Any window that owns a WorkQueue (platform/work_queue.h): run what is pending.
inline constexpr UINT kRunQueuedWork = WM_APP + 4;

// The WebView2 setup window's splash. Its numbers are WM_USER based because that window class is
// private to this program and its two messages were defined that way from the start.
inline constexpr UINT kSplashSetMessage = WM_USER + 1;  // 1025: lParam owns a new status text
inline constexpr UINT kSplashClose = WM_USER + 2;       // 1026: destroy the splash

static_assert(kTrayIconCallback == 32769 && kTrayOpen == 32770 && kTrayQuit == 32771,
              "other processes post these numbers: they never change");
static_assert(kSplashSetMessage == 1025 && kSplashClose == 1026);

}  // namespace halvex::platform::msg
