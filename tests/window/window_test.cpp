// The page window on its WebView2 backend, under Wine and Xvfb, with the stand-in runtime
// registered the way the real one registers itself: creation order, geometry and styling of
// both window modes, the page bridge, host events from many threads, and the end of the loop.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/webview2_stand_in.h"
#include "ui/native_style.h"
#include "ui/window.h"

namespace halvex {
namespace {

using namespace std::chrono_literals;
using test::StandInWebView2;

// A window on a thread of its own, as the run modes have it: created there, its loop run there.
class WindowThread {
 public:
  WindowThread(ui::WindowMode mode, ui::BridgeHandler handler = nullptr) {
    if (!handler) handler = [](std::string_view) { return std::string(R"({"result":"ok"})"); };
    std::promise<Result<std::shared_ptr<ui::Window>>> created;
    auto future = created.get_future();
    thread_ = std::thread([&created, mode, handler]() mutable {
      auto w = ui::newWindow("Halvex Toolbox", handler, mode, "");
      std::shared_ptr<ui::Window> window = w ? *w : nullptr;
      created.set_value(std::move(w));
      if (window) window->Run();
    });
    result_ = future.get();
    if (result_) window_ = *result_;
  }
  ~WindowThread() {
    if (window_) {
      window_->Terminate();
      window_->Destroy();
    }
    thread_.join();
  }

  const Result<std::shared_ptr<ui::Window>>& result() const { return result_; }
  ui::Window& w() { return *window_; }

  // Runs fn on the window thread and waits for it (after everything queued before it).
  template <class Fn>
  auto on(Fn fn) -> decltype(fn()) {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto done = task->get_future();
    EXPECT_TRUE(window_->Dispatch([task] { (*task)(); }));
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    return done.get();
  }
  void settle() {
    on([] { return 0; });
  }

 private:
  std::thread thread_;
  Result<std::shared_ptr<ui::Window>> result_ = std::unexpected(Error("not created"));
  std::shared_ptr<ui::Window> window_;
};

RECT windowRect(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return r;
}

std::vector<std::string> journalWith(std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& line : StandInWebView2::Journal()) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(WebView2Window, WithoutARuntimeCreationFailsWithTheInstallHint) {
  test::RemoveWebView2Registrations();
  WindowThread t(ui::WindowModeInstall);
  ASSERT_FALSE(t.result());
  EXPECT_EQ(t.result().error().Message(), "webview2: failed to create window — is WebView2 runtime installed?");
  ASSERT_NE(t.result().error().Cause(), nullptr);
  EXPECT_EQ(t.result().error().Cause()->Message(), "WebView2 runtime not installed");
}

TEST(WebView2Window, LoaderFindsTheRegisteredRuntimeAndCreatesInOrder) {
  StandInWebView2 runtime;
  WindowThread t(ui::WindowModeInstall);
  ASSERT_TRUE(t.result()) << t.result().error().Message();
  t.settle();
  std::vector<std::string> steps;
  for (auto& line : StandInWebView2::Journal()) {
    const std::string word = line.substr(0, line.find(' '));
    if (word == "bounds" || word == "focus") continue;  // repeated with every resize and activation
    if (steps.empty() || steps.back() != word) steps.push_back(word);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"environment", "controller", "settings", "listen", "visible", "script",
                                             "navigate"}));
  EXPECT_EQ(journalWith("environment").at(0), "environment type=0 folder=<default>");
  EXPECT_EQ(journalWith("settings").at(0), "settings devtools=0 menus=0 messages=1");
  const auto scripts = journalWith("script ");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("chrome.webview.postMessage"), std::string::npos);  // the binding shim
  EXPECT_NE(scripts[1].find("window.halvex = {"), std::string::npos);           // the bridge
  const auto nav = journalWith("navigate ");
  ASSERT_EQ(nav.size(), 1u);
  EXPECT_NE(nav[0].find("<style>"), std::string::npos);
  EXPECT_NE(nav[0].find("registerPage('region'"), std::string::npos);  // the page script, inlined
  EXPECT_EQ(nav[0].find("src=\"app.js\""), std::string::npos);
}

TEST(WebView2Window, InstallWindowIsACentredBorderlessSplashThenAFramedWindow) {
  StandInWebView2 runtime;
  WindowThread t(ui::WindowModeInstall);
  ASSERT_TRUE(t.result()) << t.result().error().Message();
  t.settle();
  HWND h = t.w().hwnd();
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  RECT r = windowRect(h);
  EXPECT_EQ(r.left, (sw - 400) / 2);
  EXPECT_EQ(r.top, (sh - 220) / 2);
  EXPECT_EQ(r.right - r.left, 400);
  EXPECT_EQ(r.bottom - r.top, 220);
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_EQ(GetWindowLongPtrW(h, GWL_STYLE) & WS_OVERLAPPEDWINDOW & ~WS_OVERLAPPED, 0);

  t.w().ResizeAndCenter(1280, 720);
  t.settle();
  r = windowRect(h);
  EXPECT_EQ(r.left, (sw - 1280) / 2);
  EXPECT_EQ(r.top, (sh - 720) / 2);
  EXPECT_EQ(r.right - r.left, 1280);
  EXPECT_EQ(r.bottom - r.top, 720);
  const LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
  for (LONG_PTR bit : {WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX}) {
    EXPECT_EQ(style & bit, bit);
  }
  EXPECT_NE(SendMessageW(h, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageW(h, WM_GETICON, ICON_SMALL, 0), 0);
}

TEST(WebView2Window, TrayWindowDocksAtTheWorkAreaCornerHidesOnDeactivationAndToggles) {
  StandInWebView2 runtime;
  WindowThread t(ui::WindowModeTray);
  ASSERT_TRUE(t.result()) << t.result().error().Message();
  std::atomic<int> shown{0};
  t.w().SetOnShown([&] { ++shown; });
  t.settle();
  HWND h = t.w().hwnd();
  EXPECT_FALSE(IsWindowVisible(h));
  const RECT area = ui::workArea();
  RECT r = windowRect(h);
  EXPECT_EQ(r.left, area.right - 400);
  EXPECT_EQ(r.top, area.bottom - 560);
  EXPECT_EQ(r.right, area.right);
  EXPECT_EQ(r.bottom, area.bottom);
  EXPECT_EQ(GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, WS_EX_TOOLWINDOW);
  EXPECT_EQ(GetWindowLongPtrW(h, GWL_STYLE) & WS_CAPTION, 0);

  t.w().ShowNearTray();
  t.settle();
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_TRUE(waitUntil([&] { return shown == 1; }));

  // Another window takes the activation: the panel hides itself.
  t.on([] {
    HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr,
                                 nullptr, nullptr);
    SetActiveWindow(other);
    SetForegroundWindow(other);
    DestroyWindow(other);
    return 0;
  });
  EXPECT_TRUE(waitUntil([&] { return !IsWindowVisible(h); }));

  t.w().ToggleNearTray();
  t.settle();
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_TRUE(waitUntil([&] { return shown == 2; }));
  t.w().ToggleNearTray();
  t.settle();
  EXPECT_FALSE(IsWindowVisible(h));
  EXPECT_EQ(shown, 2);  // hiding is not a reveal
}

TEST(WebView2Window, PageCallsReachTheBridgeAndRepliesGoBackThroughTheScriptChannel) {
  StandInWebView2 runtime;
  std::mutex mu;
  std::vector<std::string> requests;
  WindowThread t(ui::WindowModeInstall, [&](std::string_view req) {
    std::lock_guard lock(mu);
    requests.emplace_back(req);
    return std::string(R"({"error":"unknown method: nope"})");
  });
  ASSERT_TRUE(t.result());
  t.settle();
  StandInWebView2::Clear();
  const std::string call = R"({"id":7,"name":"_halvexCall","text":"{\"method\":\"nope\",\"args\":null}"})";
  ASSERT_TRUE(StandInWebView2::PostWebMessage("about:blank", call));
  ASSERT_TRUE(waitUntil([&] { return !journalWith("eval ").empty(); }));
  EXPECT_EQ(journalWith("eval ").at(0),
            R"(eval window.__halvexHost && window.__halvexHost.reply(7, "{\"error\":\"unknown method: nope\"}"))");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(requests, (std::vector<std::string>{R"({"method":"nope","args":null})"}));
  }

  // A document that is not ours, a malformed message and an unknown binding reach nothing.
  StandInWebView2::Clear();
  ASSERT_TRUE(StandInWebView2::PostWebMessage("https://evil.example/", call));
  ASSERT_TRUE(StandInWebView2::PostWebMessage("about:blank", "not json"));
  ASSERT_TRUE(StandInWebView2::PostWebMessage("about:blank", R"({"id":1,"name":"other","text":"x"})"));
  t.settle();
  std::this_thread::sleep_for(200ms);
  t.settle();
  EXPECT_TRUE(journalWith("eval ").empty());
  std::lock_guard lock(mu);
  EXPECT_EQ(requests.size(), 1u);
}

TEST(WebView2Window, PushesFromFourThreadsArriveInPerThreadOrder) {
  StandInWebView2 runtime;
  WindowThread t(ui::WindowModeInstall);
  ASSERT_TRUE(t.result());
  t.settle();
  StandInWebView2::Clear();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> pushers;
  for (int i = 0; i < kThreads; ++i) {
    pushers.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) t.w().PushLog("", "INFO", "t" + std::to_string(i) + "-" + std::to_string(n));
    });
  }
  for (auto& p : pushers) p.join();
  t.settle();
  const auto evals = journalWith("eval window.onLog && window.onLog(");
  ASSERT_EQ(evals.size(), static_cast<std::size_t>(kThreads * kEach));
  std::map<int, int> next;
  for (const auto& e : evals) {
    const std::size_t at = e.find("\"msg\":\"t");
    ASSERT_NE(at, std::string::npos) << e;
    const int thread = e[at + 8] - '0';
    const int n = std::stoi(e.substr(at + 10));
    EXPECT_EQ(n, next[thread]) << "thread " << thread;
    next[thread] = n + 1;
  }
}

TEST(WebView2Window, AfterTheLoopEndedPushesAreDroppedQuietlyAndThePageIsReleased) {
  StandInWebView2 runtime;
  std::shared_ptr<ui::Window> window;
  std::thread loop([&] {
    auto w = ui::newWindow("Halvex Toolbox", [](std::string_view) { return std::string("{}"); }, ui::WindowModeInstall, "");
    ASSERT_TRUE(w);
    window = *w;
    window->Terminate();
    window->Run();
  });
  loop.join();
  ASSERT_TRUE(window);
  const auto journal = StandInWebView2::Journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "unlisten"), journal.end());
  EXPECT_NE(std::find(journal.begin(), journal.end(), "close"), journal.end());
  StandInWebView2::Clear();
  window->PushError("too late");
  window->PushProgress("done", 100, "Done.", false, 0, 0, "secret");
  window->EvalJS("1");
  EXPECT_FALSE(window->Dispatch([] {}));
  window->Destroy();
  EXPECT_TRUE(journalWith("eval").empty());
}

TEST(WindowEvents, PayloadsAndScriptForm) {
  EXPECT_EQ(ui::eventScript("onError", "\"x\""), "window.onError && window.onError(\"x\")");
  EXPECT_EQ(ui::eventJson(ui::percentValue(42.0)), "42");
  EXPECT_EQ(ui::eventJson(ui::percentValue(42.5)), "42.5");
  EXPECT_EQ(ui::eventJson(ui::percentValue(-1)), "-1");
}

}  // namespace
}  // namespace halvex
