// One Toolbox window: a page host (ui/webview_host.h) showing the embedded page, in one of two
// shapes (a centred splash that grows into the framed wizard window, or a borderless panel
// docked above the notification area), with the page bridge injected and the host events
// (the Push methods) that carry progress, log lines, errors and status into the page.
//
//   auto w = ui::newWindow("Halvex Toolbox", handler, ui::WindowModeInstall, "");
//   if (!w) ...                 // "webview2: failed to create window — is WebView2 runtime installed?"
//   (*w)->Run();                // on the creating thread, until the window ends
//   (*w)->Destroy();
//
// Threads: newWindow and Run belong to the thread that runs the window's loop. Every other
// method may be called from any thread: they queue their work onto the window thread, and
// events pushed from one thread arrive in the page in the order they were pushed. After the
// loop has ended, pushes are dropped without a word.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "ui/native_style.h"
#include "ui/webview_host.h"

namespace halvex::ui {

class Bridge;

using WindowMode = int;
inline constexpr WindowMode WindowModeInstall = 0;
inline constexpr WindowMode WindowModeTray = 1;

// The page's requests: the request text of window.halvex.call in, the reply text out; called on
// the window thread.
using BridgeHandler = std::function<std::string(std::string_view request)>;

// The fields of a Toolbox update check as the page receives them.
struct ToolboxUpdateFields {
  std::string current;
  std::string latest;
  bool needsUpdate = false;
  std::string sha256;
  std::string downloadUrl;
  std::int64_t size = 0;
  std::string error;
};

inline constexpr std::string_view kWindowCreateFailed =
    "webview2: failed to create window — is WebView2 runtime installed?";
inline constexpr int kTrayWidth = 400;
inline constexpr int kTrayHeight = 560;

class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND hwnd() const { return hwnd_; }
  WindowMode mode() const { return mode_; }

  void Run();
  void Terminate();
  void Destroy();
  Status Dispatch(std::move_only_function<void()> fn);
  void EvalJS(std::string script);
  void ShowNearTray();
  void ToggleNearTray();
  void SetOnShown(std::function<void()> callback);
  void ResizeAndCenter(int width, int height);

  void PushProgress(std::string_view step, double pct, std::string_view message, bool downloading,
                    std::int64_t bytesDone, std::int64_t bytesTotal,
                    std::optional<std::string_view> rootPassword = std::nullopt);
  void PushLog(std::string_view time, std::string_view level, std::string_view msg);
  void PushError(std::string_view message);
  void PushAssetUpdate(const nlohmann::json& assets);
  void PushAssetUpdate(const nlohmann::ordered_json& assets);
  void PushAssetDownloadProgress(std::string_view name, std::int64_t done, std::int64_t total, double pct);
  void PushAssetDownloadEnd(std::string_view name, std::string_view error);
  void PushToolboxUpdateAvailable(const ToolboxUpdateFields& info);
  void PushAgentLogStream(const std::map<std::string, nlohmann::json>& fields);

 private:
  friend Result<std::shared_ptr<Window>> newWindow(std::string_view, BridgeHandler, WindowMode, std::string_view);
  Window(std::unique_ptr<WebViewHost> wv, WindowMode mode);

  void push(std::string_view function, const nlohmann::json& payload);
  void pushText(std::string_view function, std::string_view json);
  void fireOnShown();
  void injectBridge(BridgeHandler handler);
  void loadHTML();

  std::unique_ptr<WebViewHost> wv_;
  WindowMode mode_;
  std::mutex mu_;  // guards onShown_
  HWND hwnd_;
  std::unique_ptr<AutoClose> autoCloseFn_;
  std::function<void()> onShown_;
};

// Creates the window on the calling thread, which must then run its loop. An empty data folder
// keeps the wrapper's default.
Result<std::shared_ptr<Window>> newWindow(std::string_view title, BridgeHandler handler, WindowMode mode,
                                          std::string_view userDataFolder);
// The same with the window's Bridge answering the page; the bridge learns its window.
Result<std::shared_ptr<Window>> newWindow(std::string_view title, const std::shared_ptr<Bridge>& bridge,
                                          WindowMode mode, std::string_view userDataFolder);
// An install window with a WebView2 profile of its own ("%AppData%\HalvexToolbox.exe-installer"),
// so it can open beside the hub's window in the same process.
Result<std::shared_ptr<Window>> NewForInstall(std::string_view title, BridgeHandler handler);
Result<std::shared_ptr<Window>> NewForInstall(std::string_view title, const std::shared_ptr<Bridge>& bridge);

// The script of a host event: "window.<fn> && window.<fn>(<json>)".
std::string eventScript(std::string_view function, std::string_view json);
// The JSON of an event payload; empty text when it cannot be written.
std::string eventJson(const nlohmann::json& payload);
std::string eventJson(const nlohmann::ordered_json& payload);
// A percentage as the page receives it: whole values without a fraction.
nlohmann::json percentValue(double pct);

}  // namespace halvex::ui
