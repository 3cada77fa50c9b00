// The window run modes: the installer window (Run) and, for now in its simplest form, the hub
// (RunToolbox). What every window mode shares lives here too: the window title, the error box,
// the delays of the log forwarder.
//
//   app::Run("1.0.9", "install");   // splash, WebView2 ready, window, page; returns once closed
//
// Threads: Run owns the calling thread (the process's main thread) for the window's whole life;
// the window's loop runs on it. Everything else reaches the window through its Dispatch.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "installer/detect.h"
#include "installer/webview2_setup.h"
#include "platform/error.h"

namespace halvex::ui {
class Bridge;
class Window;
}  // namespace halvex::ui

namespace halvex::app {

inline constexpr std::string_view kWindowTitle = "Halvex Toolbox";
inline constexpr std::string_view kErrorCaption = "Halvex Toolbox — Error";
inline constexpr std::chrono::milliseconds kInstallerLogDelay{500};
inline constexpr std::chrono::milliseconds kHubLogDelay{300};

// An error box: the caption, the text, the error icon, no owner window.
void showMessageBox(std::string_view caption, std::string_view text);

// What a window run mode reaches outside itself. The program uses Defaults(); tests replace the
// WebView2 provisioning and the error box (a modal box must never stop a test run).
struct WindowModeSystem {
  std::function<Status(const installer::WebView2Progress&)> ensureWebView2;
  std::function<void(std::string_view caption, std::string_view text)> showError;
  std::function<installer::InstallState()> detectInstall;

  // installer::EnsureWebView2, or nothing to provision when the browser host serves the page;
  // showMessageBox; installer::DetectInstall.
  static WindowModeSystem Defaults();
};

// The installer window: "install", "repair", "uninstall", "agent-install" or "repair-toolbox".
// Returns when the window has closed (or could not be opened, after the error box).
void Run(std::string_view version, std::string_view mode);
void Run(std::string_view version, std::string_view mode, const WindowModeSystem& system);

// The hub's window ("toolbox" mode, the panel above the notification area), without its
// notification-area icon and background refreshes yet. Returns when the window has ended.
void RunToolbox(std::string_view version, bool openAtStart);

// Pushes log records into the window's page (the log forwarder's sink); nothing once it is gone.
std::function<void(std::string_view time, std::string_view level, std::string_view msg)> pageLogSink(
    const std::shared_ptr<ui::Window>& window);

// A window of the given page mode with its bridge, on the calling thread (which then runs its
// loop); nothing when it could not be created (the error then comes back).
struct PageWindow {
  std::shared_ptr<ui::Bridge> bridge;
  std::shared_ptr<ui::Window> window;
};
Result<PageWindow> openPageWindow(std::string_view version, std::string_view mode, installer::InstallState state,
                                  bool tray);

}  // namespace halvex::app
