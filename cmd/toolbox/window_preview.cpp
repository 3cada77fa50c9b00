#include "cmd/toolbox/window_preview.h"

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "installer/webview2_setup.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "platform/console.h"
#include "platform/setup_window.h"
#include "ui/webview_host.h"
#include "ui/window.h"

namespace halvex::cmd {

namespace {

using nlohmann::json;

constexpr std::string_view kTitle = "Halvex Toolbox";
constexpr std::string_view kErrorCaption = "Halvex Toolbox — Error";

std::string errorReply(std::string_view text) { return json{{"error", text}}.dump(); }

// One sample of every host event, so the placeholder page can show that each arrives.
void pushSamples(ui::Window& w) {
  w.PushProgress("download", 42, "Downloading Halvex Agent…", true, 1024, 4096);
  w.PushLog("2026-01-01T12:00:00+01:00", "INFO", "sample log line");
  w.PushError("sample error");
  w.PushAssetUpdate(json::array({json{{"name", "HalvexAgent"}, {"installed", false}}}));
  w.PushAssetDownloadProgress("HalvexAgent", 512, 2048, 25);
  w.PushAssetDownloadEnd("HalvexAgent", "");
  w.PushToolboxUpdateAvailable({.current = "1.0.9", .latest = "1.1.0", .needsUpdate = true});
  w.PushAgentLogStream({{"line", "agent started"}, {"file", "HalvexAgent-1.log"}});
  w.EvalJS("window.onNavigateHome && window.onNavigateHome()");
}

}  // namespace

std::string previewReply(std::string_view request, std::string_view version, std::string_view mode,
                         const PreviewActions& act) {
  json req;
  try {
    req = json::parse(request);
  } catch (const json::exception& e) {
    return errorReply(std::string("invalid request: ") + e.what());
  }
  if (!req.is_object() || !req.contains("method") || !req["method"].is_string()) {
    return errorReply("invalid request: no method");
  }
  const std::string method = req["method"].get<std::string>();
  const json args = req.contains("args") ? req["args"] : json();
  auto ok = [] { return json{{"result", "ok"}}.dump(); };
  if (method == "getState") return json{{"result", {{"mode", mode}, {"appVersion", version}}}}.dump();
  if (method == "splashDone") {
    if (act.splashDone) act.splashDone();
    return ok();
  }
  if (method == "exit") {
    if (act.exit) act.exit();
    return ok();
  }
  if (method == "echo") return json{{"result", args}}.dump();
  if (method == "previewEvents") {
    if (act.previewEvents) act.previewEvents();
    return ok();
  }
  return errorReply("unknown method: " + method);
}

int runWindowPreview(std::string_view version, std::string_view mode, bool tray, bool openAtStart) {
  logging::Logger& logger = logging::Init();
  LogInfo("Halvex Toolbox starting", {{"version", version}, {"mode", mode}});

  std::unique_ptr<platform::SetupWindow> splash;
  if (!ui::BrowserHostSelected()) {
    if (!tray) splash = platform::NewSetupWindow();
    auto ready = installer::EnsureWebView2([&](int pct, std::string_view msg) {
      if (splash) splash->SetMessage(msg);
      LogInfo(msg, {{"pct", pct}});
    });
    if (!ready) {
      if (splash) splash->Close();
      LogError("WebView2 runtime unavailable", {{"err", ready.error()}});
      platform::messageBox(kErrorCaption, "WebView2 runtime could not be installed.\n\n" + ready.error().Message());
      logger.Close();
      return 0;
    }
  }

  std::shared_ptr<ui::Window> window;
  std::weak_ptr<ui::Window> weak;
  PreviewActions act;
  act.splashDone = [&weak, tray] {
    if (auto w = weak.lock(); w && !tray) w->ResizeAndCenter(1280, 720);
  };
  act.exit = [&weak, tray] {
    auto w = weak.lock();
    if (!w) return;
    if (tray) {
      w->EvalJS("window.onNavigateHome && window.onNavigateHome()");
      (void)w->Dispatch([h = w->hwnd()] { ShowWindow(h, SW_HIDE); });
      return;
    }
    (void)w->Dispatch([h = w->hwnd()] { ShowWindow(h, SW_HIDE); });
    std::thread([weak] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (auto w = weak.lock()) w->Terminate();
    }).detach();
  };
  act.previewEvents = [&weak] {
    if (auto w = weak.lock()) pushSamples(*w);
  };
  const std::string versionText(version);
  const std::string modeText(mode);
  auto created = ui::newWindow(kTitle,
                               [versionText, modeText, act](std::string_view request) {
                                 return previewReply(request, versionText, modeText, act);
                               },
                               tray ? ui::WindowModeTray : ui::WindowModeInstall, "");
  if (splash) splash->Close();
  if (!created) {
    LogError("window could not be opened", {{"err", created.error()}});
    platform::messageBox(kErrorCaption, created.error().Message());
    logger.Close();
    return 1;
  }
  window = *created;
  weak = window;
  if (tray && openAtStart) window->ShowNearTray();
  window->Run();
  window->Destroy();
  logger.Close();
  return 0;
}

}  // namespace halvex::cmd
