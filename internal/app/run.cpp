#include "app/run.h"

#include "app/log_forwarder.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "platform/console.h"
#include "platform/guarded.h"
#include "platform/setup_window.h"
#include "ui/bridge.h"
#include "ui/webview_host.h"
#include "ui/window.h"

namespace halvex::app {

namespace {

constexpr std::string_view kWebView2Failed = "WebView2 runtime could not be installed.\n\n";

}  // namespace

void showMessageBox(std::string_view caption, std::string_view text) { platform::messageBox(caption, text); }

LogForwarder::Sink pageLogSink(const std::shared_ptr<ui::Window>& window) {
  std::weak_ptr<ui::Window> weak = window;
  return [weak](std::string_view time, std::string_view level, std::string_view msg) {
    if (auto w = weak.lock()) w->PushLog(time, level, msg);
  };
}

WindowModeSystem WindowModeSystem::Defaults() {
  WindowModeSystem s;
  s.ensureWebView2 = [](const installer::WebView2Progress& progress) -> Status {
    // The browser host shows the page in a browser: there is no WebView2 to provision.
    if (ui::BrowserHostSelected()) return {};
    return installer::EnsureWebView2(progress);
  };
  s.showError = showMessageBox;
  s.detectInstall = installer::DetectInstall;
  return s;
}

Result<PageWindow> openPageWindow(std::string_view version, std::string_view mode, installer::InstallState state,
                                  bool tray) {
  auto bridge = std::make_shared<ui::Bridge>(std::string(version), std::string(mode), std::move(state));
  auto window = ui::newWindow(kWindowTitle, bridge, tray ? ui::WindowModeTray : ui::WindowModeInstall, "");
  if (!window) return std::unexpected(window.error());
  return PageWindow{std::move(bridge), std::move(*window)};
}

void Run(std::string_view version, std::string_view mode) { Run(version, mode, WindowModeSystem::Defaults()); }

void Run(std::string_view version, std::string_view mode, const WindowModeSystem& system) {
  logging::Logger& logger = logging::Init();
  LogInfo("Halvex Toolbox starting", {{"version", version}, {"mode", mode}});
  try {
    std::unique_ptr<platform::SetupWindow> splash = platform::NewSetupWindow();
    Status ready = system.ensureWebView2([&](int pct, std::string_view msg) {
      splash->SetMessage(msg);
      LogInfo(msg, {{"pct", pct}});
    });
    if (!ready) {
      splash.reset();  // closed and gone before the box appears
      LogError("WebView2 runtime unavailable", {{"err", ready.error()}});
      system.showError(kErrorCaption, std::string(kWebView2Failed) + ready.error().Message());
      logger.Close();
      return;
    }

    auto opened = openPageWindow(version, mode, system.detectInstall(), /*tray=*/false);
    // The window shows its own splash page from here on.
    splash.reset();
    if (!opened) {
      LogError("installer window could not be opened", {{"err", opened.error()}});
      system.showError(kErrorCaption, opened.error().Message());
      logger.Close();
      return;
    }
    LogForwarder logs(logger.LogRing(), pageLogSink(opened->window), kInstallerLogDelay, /*showDebug=*/false);
    opened->window->Run();
    logs.Stop();
    opened->window->Destroy();
  } catch (...) {
    const std::string what = platform::DescribeCurrentException();
    LogError("installer window panic", {{"recovered", what}});
    system.showError(kErrorCaption, "Failed to open installer window: " + what);
  }
  logger.Close();
}

void RunToolbox(std::string_view version, bool openAtStart) {
  logging::Logger& logger = logging::Init();
  LogInfo("Halvex Toolbox starting (tray mode)", {{"version", version}, {"openNow", openAtStart}});
  const WindowModeSystem system = WindowModeSystem::Defaults();
  if (Status ready = system.ensureWebView2(nullptr); !ready) {
    LogError("WebView2 runtime unavailable", {{"err", ready.error()}});
    system.showError(kErrorCaption, std::string(kWebView2Failed) + ready.error().Message());
    logger.Close();
    return;
  }
  auto opened = openPageWindow(version, "toolbox", system.detectInstall(), /*tray=*/true);
  if (!opened) {
    LogError("toolbox window could not be opened", {{"err", opened.error()}});
    system.showError(kErrorCaption, "Failed to open toolbox window: " + opened.error().Message());
    logger.Close();
    return;
  }
  LogForwarder logs(logger.LogRing(), pageLogSink(opened->window), kHubLogDelay, /*showDebug=*/false);
  if (openAtStart) opened->window->ShowNearTray();
  opened->window->Run();
  logs.Stop();
  opened->window->Destroy();
  logger.Close();
}

}  // namespace halvex::app
