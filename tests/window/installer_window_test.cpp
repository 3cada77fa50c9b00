// The installer window run mode on the stand-in WebView2 runtime under Xvfb: the splash while
// WebView2 is made ready, the window with the real bridge and page, the log forwarder (no DEBUG
// in this window), "splashDone" and "exit" from the page, and the WebView2 failure path.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/run.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "platform/setup_window.h"
#include "platform/utf.h"
#include "support/webview2_stand_in.h"

namespace halvex {
namespace {

using namespace std::chrono_literals;
using test::StandInWebView2;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

HWND findPageWindow() { return FindWindowW(L"HalvexToolboxWebView", L"Halvex Toolbox"); }
HWND findSplash() { return FindWindowW(platform::kSetupWindowClass, nullptr); }

std::vector<std::string> journalWith(std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& line : StandInWebView2::Journal()) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// A page call as the runtime delivers it.
bool pageCall(int id, std::string_view method) {
  const nlohmann::json request = {{"method", method}, {"args", nullptr}};
  const nlohmann::json message = {{"id", id}, {"name", "_halvexCall"}, {"text", request.dump()}};
  return StandInWebView2::PostWebMessage("about:blank", message.dump());
}

struct Shown {
  std::string caption, text;
};

TEST(InstallerWindow, WebView2FailureClosesTheSplashLogsAndShowsTheBox) {
  auto sub = logging::Init().LogRing().Subscribe();
  std::vector<Shown> shown;
  bool splashDuringProvisioning = false;
  std::wstring messageDuringProvisioning;
  app::WindowModeSystem system = app::WindowModeSystem::Defaults();
  system.ensureWebView2 = [&](const installer::WebView2Progress& progress) -> Status {
    progress(10, "Downloading WebView2 bootstrapper…");
    splashDuringProvisioning = findSplash() != nullptr;
    waitUntil([] { return platform::SetupWindowMessage() == L"Downloading WebView2 bootstrapper…"; }, 5s);
    messageDuringProvisioning = platform::SetupWindowMessage();
    return Fail("download WebView2 bootstrapper: no network");
  };
  system.showError = [&](std::string_view caption, std::string_view text) {
    EXPECT_EQ(findSplash(), nullptr) << "the splash closes before the error box";
    shown.push_back({std::string(caption), std::string(text)});
  };
  app::Run("1.0.9", "install", system);
  sub.Unsubscribe();

  EXPECT_TRUE(splashDuringProvisioning);
  EXPECT_EQ(messageDuringProvisioning, L"Downloading WebView2 bootstrapper…");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Halvex Toolbox — Error");
  EXPECT_EQ(shown[0].text, "WebView2 runtime could not be installed.\n\ndownload WebView2 bootstrapper: no network");
  EXPECT_EQ(findPageWindow(), nullptr);
  bool starting = false, progressLogged = false, unavailable = false;
  while (auto e = sub.Queue->TryPop()) {
    if (e->Message == "Halvex Toolbox starting") starting = e->Attrs["mode"] == "install" && e->Attrs["version"] == "1.0.9";
    if (e->Message == "Downloading WebView2 bootstrapper…") progressLogged = e->Attrs["pct"] == "10";
    if (e->Message == "WebView2 runtime unavailable") {
      unavailable = e->Level == 8 && e->Attrs["err"] == "download WebView2 bootstrapper: no network";
    }
  }
  EXPECT_TRUE(starting);
  EXPECT_TRUE(progressLogged);
  EXPECT_TRUE(unavailable);
}

TEST(InstallerWindow, SplashThenThePageWithLogLinesThenSplashDoneAndExitEndTheMode) {
  StandInWebView2 runtime;
  StandInWebView2::Clear();
  std::vector<Shown> shown;
  app::WindowModeSystem system = app::WindowModeSystem::Defaults();
  system.ensureWebView2 = [&](const installer::WebView2Progress& progress) -> Status {
    progress(100, "WebView2 runtime already installed");
    return {};
  };
  system.showError = [&](std::string_view caption, std::string_view text) {
    shown.push_back({std::string(caption), std::string(text)});
  };
  auto done = std::async(std::launch::async, [&] { app::Run("1.0.9", "install", system); });

  ASSERT_TRUE(waitUntil([] { return findPageWindow() != nullptr; }));
  HWND window = findPageWindow();
  EXPECT_TRUE(waitUntil([] { return findSplash() == nullptr; })) << "the splash closes once the window exists";
  ASSERT_TRUE(waitUntil([] { return !journalWith("navigate ").empty(); }));
  EXPECT_NE(journalWith("navigate ").at(0).find("registerPage('region'"), std::string::npos);

  // After the forwarder's delay, host records reach the page; DEBUG ones do not.
  std::this_thread::sleep_for(800ms);
  LogDebug("installer window test: debug record");
  LogInfo("installer window test: info record");
  ASSERT_TRUE(waitUntil([] {
    for (auto& e : journalWith("eval window.onLog")) {
      if (e.find("installer window test: info record") != std::string::npos) return true;
    }
    return false;
  }));
  for (auto& e : journalWith("eval window.onLog")) {
    EXPECT_EQ(e.find("debug record"), std::string::npos) << e;
  }

  // The page's "splashDone" turns the splash-shaped window into the framed 1280 × 720 window.
  ASSERT_TRUE(pageCall(1, "splashDone"));
  EXPECT_TRUE(waitUntil([&] {
    RECT r{};
    GetWindowRect(window, &r);
    return r.right - r.left == 1280 && r.bottom - r.top == 720 &&
           (GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION) == WS_CAPTION;
  }));

  // "exit" hides the window at once and ends the mode shortly after.
  ASSERT_TRUE(pageCall(2, "exit"));
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(shown.empty());
  bool exitAnswered = false;
  for (auto& e : journalWith("eval window.__halvexHost")) {
    if (e.find("reply(2,") != std::string::npos && e.find("ok") != std::string::npos) exitAnswered = true;
  }
  EXPECT_TRUE(exitAnswered);
}

}  // namespace
}  // namespace halvex
