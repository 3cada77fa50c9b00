#include "platform/setup_window.h"

#include <commctrl.h>

#include "platform/guarded.h"
#include "platform/icon.h"
#include "platform/post_message.h"
#include "platform/utf.h"
#include "platform/window_messages.h"

namespace halvex::platform {

namespace {

std::mutex messageMu;
std::wstring currentMessage = L"Setting up…";

void setCurrentMessage(std::wstring text) {
  std::lock_guard lock(messageMu);
  currentMessage = std::move(text);
}

// GDI objects selected into a DC for one paint and restored and deleted after it.
class FontScope {
 public:
  FontScope(HDC dc, int height, int weight) : dc_(dc) {
    font_ = CreateFontW(height, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Segoe UI");
    previous_ = SelectObject(dc_, font_);
  }
  ~FontScope() {
    SelectObject(dc_, previous_);
    DeleteObject(font_);
  }
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  HDC dc_;
  HFONT font_;
  HGDIOBJ previous_;
};

void paint(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT all{0, 0, kSetupWindowWidth, kSetupWindowHeight};
  HBRUSH background = CreateSolidBrush(RGB(26, 29, 41));
  FillRect(dc, &all, background);
  DeleteObject(background);
  SetBkMode(dc, TRANSPARENT);
  {
    FontScope font(dc, -22, 700);
    SetTextColor(dc, RGB(255, 255, 255));
    RECT r{20, 72, 380, 110};
    DrawTextW(dc, kSetupWindowCaption, -1, &r, DT_CENTER | DT_SINGLELINE);
  }
  {
    FontScope font(dc, -16, 400);
    SetTextColor(dc, RGB(148, 163, 184));
    RECT r{20, 118, 380, 155};
    const std::wstring text = SetupWindowMessage();
    DrawTextW(dc, text.c_str(), -1, &r, DT_CENTER | DT_SINGLELINE);
  }
  EndPaint(hwnd, &ps);
}

LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE: {
      HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE | PBS_MARQUEE, 142, 185, 116, 4, hwnd,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
      if (bar) SendMessageW(bar, PBM_SETMARQUEE, TRUE, 30);
      return 0;
    }
    case WM_PAINT:
      paint(hwnd);
      return 0;
    case msg::kSplashSetMessage: {
      if (auto text = TakePosted<std::wstring>(lp)) setCurrentMessage(std::move(*text));
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case msg::kSplashClose:
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return Guarded("setup window", LRESULT{0}, [&] { return handle(hwnd, msg, wp, lp); });
}

}  // namespace

std::wstring SetupWindowMessage() {
  std::lock_guard lock(messageMu);
  return currentMessage;
}

std::unique_ptr<SetupWindow> NewSetupWindow() {
  std::unique_ptr<SetupWindow> w(new SetupWindow());
  std::promise<void> ready;
  auto shown = ready.get_future();
  SetupWindow* self = w.get();
  w->thread_ = std::thread([self, &ready] { Guarded("setup window thread", [&] { self->threadMain(ready); }); });
  shown.wait();
  return w;
}

void SetupWindow::threadMain(std::promise<void>& ready) {
  bool raised = false;
  auto raise = [&] {
    if (!raised) ready.set_value();
    raised = true;
  };
  HINSTANCE module = GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);
  const auto [largeW, largeH] = systemIconSize(SM_CXICON, SM_CYICON, 32, 32);
  const auto [smallW, smallH] = systemIconSize(SM_CXSMICON, SM_CYSMICON, 16, 16);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = wndProc;
  wc.hInstance = module;
  wc.hIcon = LoadIconHandle(largeW, largeH);
  wc.hIconSm = LoadIconHandle(smallW, smallH);
  wc.lpszClassName = kSetupWindowClass;
  RegisterClassExW(&wc);  // already registered by an earlier splash: the same class serves

  const int x = (GetSystemMetrics(SM_CXSCREEN) - kSetupWindowWidth) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - kSetupWindowHeight) / 2;
  HWND hwnd = CreateWindowExW(0, kSetupWindowClass, kSetupWindowCaption, WS_POPUP | WS_VISIBLE, x, y, kSetupWindowWidth,
                              kSetupWindowHeight, nullptr, nullptr, module, nullptr);
  if (!hwnd) {
    raise();
    return;
  }
  hwnd_.store(hwnd);
  ShowWindow(hwnd, SW_SHOW);
  SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
  raise();

  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  hwnd_.store(nullptr);
}

void SetupWindow::SetMessage(std::string_view text) {
  HWND hwnd = hwnd_.load();
  if (!hwnd) return;
  // A post that fails (the window just went) frees its copy of the text: it is lost, as the
  // splash promises for requests after the window is gone.
  (void)PostOwned(hwnd, msg::kSplashSetMessage, std::make_unique<std::wstring>(ToUtf16Lossy(text)));
}

void SetupWindow::Close() {
  std::call_once(once_, [this] {
    if (HWND hwnd = hwnd_.load()) (void)PostPlain(hwnd, msg::kSplashClose);
  });
}

SetupWindow::~SetupWindow() {
  Close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace halvex::platform
