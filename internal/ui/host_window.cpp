#include "ui/host_window.h"

#include "logging/log.h"
#include "platform/guarded.h"
#include "platform/icon.h"
#include "platform/post_message.h"
#include "platform/system_dll.h"
#include "platform/utf.h"
#include "platform/window_messages.h"

namespace halvex::ui {

namespace {

constexpr wchar_t kClassName[] = L"HalvexToolboxWebView";

// GetDpiForWindow exists from Windows 10 1607; older systems fall back to the screen's DPI.
const platform::SystemFunction<UINT(WINAPI*)(HWND)> getDpiForWindow(L"user32.dll", "GetDpiForWindow");

UINT windowDpi(HWND window) {
  if (window && getDpiForWindow) {
    if (UINT dpi = getDpiForWindow(window)) return dpi;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

ATOM registerClass() {
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;  // replaced per window once it knows its host
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = CreateSolidBrush(RGB(10, 15, 30));  // the page's background, before it paints
    wc.lpszClassName = kClassName;
    wc.hIcon = platform::LoadIconHandle(32, 32);
    wc.hIconSm = platform::LoadIconHandle(16, 16);
    return RegisterClassExW(&wc);
  }();
  return atom;
}

}  // namespace

int ScaleForWindow(HWND window, int pixels) { return MulDiv(pixels, static_cast<int>(windowDpi(window)), 96); }

HostWindow::~HostWindow() {
  if (queue_) queue_->Shutdown();
  // The window belongs to its thread; from elsewhere it can only be asked to close.
  if (hwnd_ && IsWindow(hwnd_)) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    if (GetWindowThreadProcessId(hwnd_, nullptr) == GetCurrentThreadId()) DestroyWindow(hwnd_);
    else if (auto st = platform::PostPlain(hwnd_, WM_CLOSE); !st) LogWarn("close page window", {{"err", st.error()}});
  }
}

Status HostWindow::createWindow(const WebViewOptions& options) {
  autoFocus_ = options.autoFocus;
  if (!registerClass()) return FailWin32("register window class");
  auto title = platform::ToUtf16(options.title);
  if (!title) return std::unexpected(title.error());
  const int width = ScaleForWindow(nullptr, options.width > 0 ? options.width : 800);
  const int height = ScaleForWindow(nullptr, options.height > 0 ? options.height : 600);
  int x = CW_USEDEFAULT;
  int y = CW_USEDEFAULT;
  if (options.center) {
    x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  }
  hwnd_ = CreateWindowExW(0, kClassName, title->c_str(), WS_OVERLAPPEDWINDOW, x, y, width, height, nullptr, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
  if (!hwnd_) return FailWin32("create window");
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HostWindow::wndProc));
  HWND hwnd = hwnd_;
  queue_ = std::make_unique<platform::WorkQueue>(
      [hwnd] { return platform::PostPlain(hwnd, platform::msg::kRunQueuedWork); });
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
  return {};
}

LRESULT CALLBACK HostWindow::wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return platform::Guarded("page window", LRESULT{0}, [&]() -> LRESULT {
    auto* self = reinterpret_cast<HostWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
  });
}

LRESULT HostWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case platform::msg::kRunQueuedWork:
      if (queue_) queue_->RunPending();
      return 0;
    case WM_SIZE:
      layoutContent();
      return 0;
    case WM_SETFOCUS:
      if (autoFocus_) focusContent();
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd_, &ps);
      paint(dc);
      EndPaint(hwnd_, &ps);
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      finish();
      if (running_) PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      HWND gone = hwnd_;
      SetWindowLongPtrW(gone, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      return DefWindowProcW(gone, msg, wp, lp);
    }
    default:
      return DefWindowProcW(hwnd_, msg, wp, lp);
  }
}

void HostWindow::Resize(int width, int height) {
  if (!hwnd_) return;
  RECT r{0, 0, ScaleForWindow(hwnd_, width), ScaleForWindow(hwnd_, height)};
  AdjustWindowRect(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)), FALSE);
  SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE | SWP_FRAMECHANGED);
}

Status HostWindow::Dispatch(std::move_only_function<void()> fn) {
  if (!queue_) return Fail("dispatch: no window");
  return queue_->Post(std::move(fn));
}

void HostWindow::Run() {
  if (finished_) return;
  running_ = true;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  running_ = false;
  finish();
}

void HostWindow::Terminate() { PostQuitMessage(0); }

// The end of the window's useful life, on its thread: later dispatches are refused (pending
// ones dropped) and the page is let go. Runs once, from the loop's end or the window's end.
void HostWindow::finish() {
  if (finished_) return;
  finished_ = true;
  if (queue_) queue_->Shutdown();
  releaseContent();
}

}  // namespace halvex::ui
