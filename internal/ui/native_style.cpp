#include "ui/native_style.h"

#include "platform/guarded.h"
#include "platform/system_dll.h"
#include "ui/host_window.h"

namespace halvex::ui {

namespace {

constexpr LONG_PTR kChromeBits = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
constexpr UINT kRestyle = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED;
constexpr DWORD kCornerPreference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kRoundCorners = 2;       // DWMWCP_ROUND
constexpr wchar_t kAutoCloseProp[] = L"HalvexAutoClose";

const platform::SystemFunction<HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD)> dwmSetWindowAttribute(
    L"dwmapi.dll", "DwmSetWindowAttribute");

void placeCentred(HWND window, int width, int height, UINT flags) {
  const int w = ScaleForWindow(window, width);
  const int h = ScaleForWindow(window, height);
  SetWindowPos(window, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2, w, h,
               flags);
}

void placeNearTray(HWND window, int width, int height, UINT flags) {
  const RECT area = workArea();
  const int w = ScaleForWindow(window, width);
  const int h = ScaleForWindow(window, height);
  SetWindowPos(window, nullptr, area.right - w, area.bottom - h, w, h, flags);
}

}  // namespace

RECT workArea() {
  RECT r{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0);
  if (r.right == 0) {
    r.right = GetSystemMetrics(SM_CXSCREEN);
    r.bottom = GetSystemMetrics(SM_CYSCREEN);
  }
  return r;
}

void applyBorderlessStyleTo(HWND window) {
  if (!window) return;
  SetWindowLongPtrW(window, GWL_STYLE, GetWindowLongPtrW(window, GWL_STYLE) & ~kChromeBits);
  SetWindowPos(window, nullptr, 0, 0, 0, 0, kRestyle);
  if (dwmSetWindowAttribute) {
    const DWORD round = kRoundCorners;
    dwmSetWindowAttribute(window, kCornerPreference, &round, sizeof(round));
  }
}

void hideFromTaskbarTo(HWND window) {
  if (!window) return;
  const LONG_PTR ex = GetWindowLongPtrW(window, GWL_EXSTYLE);
  SetWindowLongPtrW(window, GWL_EXSTYLE, (ex & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW)) | WS_EX_TOOLWINDOW);
  SetWindowPos(window, nullptr, 0, 0, 0, 0, kRestyle);
}

void addWindowChromeTo(HWND window, int width, int height) {
  if (!window) return;
  SetWindowLongPtrW(window, GWL_STYLE, GetWindowLongPtrW(window, GWL_STYLE) | kChromeBits);
  placeCentred(window, width, height, SWP_NOZORDER | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
  BringWindowToTop(window);
  SetForegroundWindow(window);
}

void centerWindowTo(HWND window, int width, int height) {
  if (!window) return;
  placeCentred(window, width, height, SWP_NOZORDER | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
}

void activateWindowTo(HWND window) {
  if (!window) return;
  ShowWindow(window, SW_SHOW);
  BringWindowToTop(window);
  SetForegroundWindow(window);
}

void positionNearTrayTo(HWND window, int width, int height) {
  if (!window) return;
  placeNearTray(window, width, height, SWP_NOZORDER | SWP_FRAMECHANGED);
}

void revealNearTrayTo(HWND window, int width, int height) {
  if (!window) return;
  placeNearTray(window, width, height, SWP_SHOWWINDOW | SWP_FRAMECHANGED);
  SetForegroundWindow(window);
}

// The previous procedure is kept in a window property, not in this object: the window may
// outlive the object for a moment on another thread, and messages still reach it then.
AutoClose::AutoClose(HWND window) : window_(window) {
  if (!window_) return;
  previous_ = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window_, GWLP_WNDPROC));
  SetPropW(window_, kAutoCloseProp, reinterpret_cast<HANDLE>(previous_));
  SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AutoClose::wndProc));
}

AutoClose::~AutoClose() {
  if (!window_ || !IsWindow(window_)) return;
  if (GetWindowThreadProcessId(window_, nullptr) != GetCurrentThreadId()) return;
  if (reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window_, GWLP_WNDPROC)) == &AutoClose::wndProc) {
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
    RemovePropW(window_, kAutoCloseProp);
  }
}

LRESULT CALLBACK AutoClose::wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return platform::Guarded("tray window auto-hide", LRESULT{0}, [&]() -> LRESULT {
    auto previous = reinterpret_cast<WNDPROC>(GetPropW(hwnd, kAutoCloseProp));
    if (!previous) return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == WM_NCDESTROY) RemovePropW(hwnd, kAutoCloseProp);
    const LRESULT result = CallWindowProcW(previous, hwnd, msg, wp, lp);
    if (msg == WM_ACTIVATE && LOWORD(wp) == WA_INACTIVE) ShowWindow(hwnd, SW_HIDE);
    return result;
  });
}

}  // namespace halvex::ui
