#include "ui/window.h"

#include <thread>

#include "logging/log.h"
#include "platform/guarded.h"
#include "platform/icon.h"
#include "platform/paths.h"
#include "platform/utf.h"
#include "ui/bridge.h"
#include "ui/page.h"

namespace halvex::ui {

namespace {

constexpr std::string_view kHostFunction = "_halvexCall";
constexpr int kSplashWidth = 400;
constexpr int kSplashHeight = 220;

std::string installerDataFolder() {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(L"AppData", buf, static_cast<DWORD>(std::size(buf)));
  const std::string appData = n > 0 && n < std::size(buf) ? platform::ToUtf8Lossy(std::wstring_view(buf, n)) : "";
  return appData.empty() ? std::string() : platform::PathJoin(appData, "HalvexToolbox.exe-installer");
}

}  // namespace

std::string eventScript(std::string_view function, std::string_view json) {
  return fmt::format("window.{0} && window.{0}({1})", function, json);
}

namespace {

template <class Json>
std::string dumpOrEmpty(const Json& payload) {
  try {
    return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string eventJson(const nlohmann::json& payload) { return dumpOrEmpty(payload); }
std::string eventJson(const nlohmann::ordered_json& payload) { return dumpOrEmpty(payload); }

nlohmann::json percentValue(double pct) {
  if (pct == static_cast<double>(static_cast<std::int64_t>(pct)) && pct > -1e15 && pct < 1e15) {
    return static_cast<std::int64_t>(pct);
  }
  return pct;
}

Window::Window(std::unique_ptr<WebViewHost> wv, WindowMode mode)
    : wv_(std::move(wv)), mode_(mode), hwnd_(wv_->NativeHandle()) {}

Window::~Window() = default;

Result<std::shared_ptr<Window>> newWindow(std::string_view title, BridgeHandler handler, WindowMode mode,
                                          std::string_view userDataFolder) {
  WebViewOptions options;
  options.debug = false;
  options.autoFocus = true;
  options.userDataFolder = std::string(userDataFolder);
  options.title = std::string(title);
  options.width = mode == WindowModeTray ? kTrayWidth : kSplashWidth;
  options.height = mode == WindowModeTray ? kTrayHeight : kSplashHeight;
  options.center = mode != WindowModeTray;
  auto wv = CreateWebViewHost(options);
  if (!wv) {
    LogError("webview2: window creation failed", {{"err", wv.error()}});
    return std::unexpected(Error::WrapText(wv.error(), std::string(kWindowCreateFailed)));
  }
  std::shared_ptr<Window> w(new Window(std::move(*wv), mode));
  platform::ApplyWindowIcon(w->hwnd_);
  if (mode == WindowModeTray) ShowWindow(w->hwnd_, SW_HIDE);

  Window* self = w.get();
  (void)w->Dispatch([self] {
    HWND h = self->hwnd_;
    if (self->mode_ == WindowModeTray) {
      applyBorderlessStyleTo(h);
      hideFromTaskbarTo(h);
      self->autoCloseFn_ = std::make_unique<AutoClose>(h);
      positionNearTrayTo(h, kTrayWidth, kTrayHeight);
    } else {
      applyBorderlessStyleTo(h);
      centerWindowTo(h, kSplashWidth, kSplashHeight);
      activateWindowTo(h);
    }
    platform::ApplyWindowIcon(h);
  });
  w->injectBridge(std::move(handler));
  w->loadHTML();
  return w;
}

Result<std::shared_ptr<Window>> newWindow(std::string_view title, const std::shared_ptr<Bridge>& bridge,
                                          WindowMode mode, std::string_view userDataFolder) {
  auto w = newWindow(title, [bridge](std::string_view request) { return bridge->handle(request); }, mode, userDataFolder);
  if (w) bridge->attachWindow(*w);
  return w;
}

Result<std::shared_ptr<Window>> NewForInstall(std::string_view title, BridgeHandler handler) {
  return newWindow(title, std::move(handler), WindowModeInstall, installerDataFolder());
}

Result<std::shared_ptr<Window>> NewForInstall(std::string_view title, const std::shared_ptr<Bridge>& bridge) {
  return newWindow(title, bridge, WindowModeInstall, installerDataFolder());
}

void Window::injectBridge(BridgeHandler handler) {
  if (auto st = wv_->Bind(kHostFunction, std::move(handler)); !st) LogError("bind page bridge", {{"err", st.error()}});
  if (auto st = wv_->Init(bridgeScript(kHostFunction)); !st) LogError("add page bridge", {{"err", st.error()}});
}

void Window::loadHTML() {
  if (auto st = wv_->SetHtml(pageDocument(EmbeddedAssets())); !st) LogError("load page", {{"err", st.error()}});
}

void Window::Run() { wv_->Run(); }

void Window::Terminate() {
  (void)Dispatch([this] { wv_->Terminate(); });
}

void Window::Destroy() {
  if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

Status Window::Dispatch(std::move_only_function<void()> fn) { return wv_->Dispatch(std::move(fn)); }

void Window::EvalJS(std::string script) {
  (void)Dispatch([this, script = std::move(script)] { (void)wv_->Eval(script); });
}

void Window::ShowNearTray() {
  (void)Dispatch([this] {
    revealNearTrayTo(hwnd_, kTrayWidth, kTrayHeight);
    fireOnShown();
  });
}

void Window::ToggleNearTray() {
  (void)Dispatch([this] {
    if (IsWindowVisible(hwnd_)) {
      ShowWindow(hwnd_, SW_HIDE);
      return;
    }
    revealNearTrayTo(hwnd_, kTrayWidth, kTrayHeight);
    fireOnShown();
  });
}

void Window::SetOnShown(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  onShown_ = std::move(callback);
}

void Window::fireOnShown() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    callback = onShown_;
  }
  if (!callback) return;
  std::thread([callback = std::move(callback)] { platform::Guarded("on-shown callback", callback); }).detach();
}

void Window::ResizeAndCenter(int width, int height) {
  (void)Dispatch([this, width, height] {
    wv_->Resize(width, height);
    if (mode_ == WindowModeInstall) {
      addWindowChromeTo(hwnd_, width, height);
      platform::ApplyWindowIcon(hwnd_);
    } else {
      centerWindowTo(hwnd_, width, height);
      activateWindowTo(hwnd_);
    }
  });
}

void Window::push(std::string_view function, const nlohmann::json& payload) { pushText(function, eventJson(payload)); }

void Window::pushText(std::string_view function, std::string_view json) { EvalJS(eventScript(function, json)); }

void Window::PushProgress(std::string_view step, double pct, std::string_view message, bool downloading,
                          std::int64_t bytesDone, std::int64_t bytesTotal, std::optional<std::string_view> rootPassword) {
  nlohmann::json p = {{"step", step},
                      {"pct", percentValue(pct)},
                      {"message", message},
                      {"downloading", downloading},
                      {"bytesDone", bytesDone},
                      {"bytesTotal", bytesTotal}};
  if (rootPassword && !rootPassword->empty()) p["rootPassword"] = *rootPassword;
  push("onProgress", p);
}

void Window::PushLog(std::string_view time, std::string_view level, std::string_view msg) {
  push("onLog", {{"time", time}, {"level", level}, {"msg", msg}});
}

void Window::PushError(std::string_view message) { push("onError", nlohmann::json(message)); }

void Window::PushAssetUpdate(const nlohmann::json& assets) { push("onAssetsUpdate", assets); }
void Window::PushAssetUpdate(const nlohmann::ordered_json& assets) { pushText("onAssetsUpdate", eventJson(assets)); }

void Window::PushAssetDownloadProgress(std::string_view name, std::int64_t done, std::int64_t total, double pct) {
  push("onAssetDownloadProgress", {{"name", name}, {"pct", percentValue(pct)}, {"done", done}, {"total", total}});
}

void Window::PushAssetDownloadEnd(std::string_view name, std::string_view error) {
  push("onAssetDownloadProgress", {{"name", name}, {"pct", -1}, {"done", 0}, {"total", 0}, {"error", error}});
}

void Window::PushToolboxUpdateAvailable(const ToolboxUpdateFields& info) {
  nlohmann::json p = {{"current", info.current}, {"latest", info.latest}, {"needsUpdate", info.needsUpdate}};
  if (!info.sha256.empty()) p["sha256"] = info.sha256;
  if (!info.downloadUrl.empty()) p["downloadUrl"] = info.downloadUrl;
  if (info.size != 0) p["size"] = info.size;
  if (!info.error.empty()) p["error"] = info.error;
  push("onToolboxUpdateAvailable", p);
}

void Window::PushAgentLogStream(const std::map<std::string, nlohmann::json>& fields) {
  nlohmann::json p = nlohmann::json::object();
  for (const auto& [k, v] : fields) p[k] = v;
  push("onAgentLogStream", p);
}

}  // namespace halvex::ui
