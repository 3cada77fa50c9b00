// The host side of the page's one request function, window.halvex.call(method, args): each
// window owns one Bridge, which decodes the request envelope, dispatches the method by its exact
// name, and answers with the reply envelope.
//
//   request  {"method": "setRegion", "args": {"region": "russia"}}     ("args" may be null)
//   reply    {"result": "ok"}   or   {"error": "invalid region: \"Global\""}
//
//   auto bridge = std::make_shared<ui::Bridge>("1.0.9", "install", installer::DetectInstall());
//   auto window = ui::newWindow("Halvex Toolbox", bridge, ui::WindowModeInstall, "");
//
// Threads: handle runs on the window thread, in the order the page made its calls. Quick
// methods answer there; long operations start a worker and report through the window's events.
// The fields that workers and the window thread share (cancel functions, the cached release and
// download, the hub's callbacks) are read and written under one bridge-wide lock, and no
// callback is ever called while it is held.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/detect.h"
#include "installer/release.h"
#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::ui {

class Window;

// The request envelope; "args" stays undecoded until the method knows its shape (null when the
// page gave none).
struct rpcRequest {
  std::string method;
  nlohmann::json args;
};

// The reply envelope; each member is written only when it is not empty.
struct rpcResponse {
  nlohmann::ordered_json result;
  std::string error;
};

// Requests larger than this, or nested deeper than kMaxRequestDepth, are refused unread.
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
inline constexpr int kMaxRequestDepth = 64;

// Errors: "invalid request: <reader's text>".
Result<rpcRequest> decodeRequest(std::string_view text);
std::string encodeResponse(const rpcResponse& response);

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // MessageBoxW's shape: the pressed button's id, 0 when no box could be shown.
  using MessageBoxFn = std::function<int(std::string_view title, std::string_view message, unsigned style)>;
  using OpenInstallWindowFn = std::function<void(const std::string& assetName)>;

  Bridge(std::string appVersion, std::string mode, installer::InstallState state, std::string targetAssetName = {});

  // One page call: request text in, reply text out. Never fails and never throws.
  std::string handle(std::string_view request);
  // The method table; called only by handle.
  Result<nlohmann::ordered_json> dispatch(std::string_view method, const nlohmann::json& args);
  // The page-state reply of "getState".
  nlohmann::ordered_json getState() const;
  // Every method name the table answers, in table order.
  static std::vector<std::string_view> MethodNames();

  const std::string& appVersion() const { return appVersion_; }
  const std::string& mode() const { return mode_; }
  const std::string& targetAssetName() const { return targetAssetName_; }
  const installer::InstallState& state() const { return state_; }

  // The window this bridge serves (newWindow sets it); null before that and after it is gone.
  void attachWindow(std::weak_ptr<Window> window);
  std::shared_ptr<Window> window() const;

  // How "alert" and "confirm" ask the user; the default is a message box without owner window.
  // Set before the window opens (tests answer in place of the user).
  void setMessageBox(MessageBoxFn fn);

  // --- fields shared with workers, under the bridge-wide lock ---
  void setCancelFn(CancelFunc fn);
  CancelFunc cancelFn() const;
  void setLogStreamCancel(CancelFunc fn);
  // Takes the log stream's cancel function out (clears it).
  CancelFunc takeLogStreamCancel();
  void setCachedRelease(std::optional<installer::AgentRelease> release);
  std::optional<installer::AgentRelease> cachedRelease() const;
  void setCachedAgentExePath(std::string path);
  std::string cachedAgentExePath() const;
  void setOpenInstallWindowFn(OpenInstallWindowFn fn);
  void setQuitFn(std::function<void()> fn);
  std::function<void()> quitFn() const;

 private:
  struct Method;
  static std::span<const Method> methodTable();
  static const Method* findMethod(std::string_view name);

  struct Args;

  Result<nlohmann::ordered_json> exitWindow();
  Result<nlohmann::ordered_json> cancel();
  Result<nlohmann::ordered_json> askUser(const Args& args, bool confirm);
  Result<nlohmann::ordered_json> splashDone();
  Result<nlohmann::ordered_json> getRegion();
  Result<nlohmann::ordered_json> setRegion(const Args& args);
  Result<nlohmann::ordered_json> getAssets();
  Result<nlohmann::ordered_json> getAgentRootPassword(const Args& args);
  Result<nlohmann::ordered_json> stopAgentLogStream();
  Result<nlohmann::ordered_json> openServiceInstallWindow();
  Result<nlohmann::ordered_json> openAppInstallWindow(const Args& args);

  const std::string appVersion_;
  const std::string mode_;
  const installer::InstallState state_;  // detected when the window opened; never refreshed
  const std::string targetAssetName_;
  MessageBoxFn messageBox_;

  mutable std::mutex mu_;  // the bridge-wide lock: guards everything below
  std::weak_ptr<Window> window_;
  CancelFunc cancelFn_;
  std::optional<installer::AgentRelease> cachedRelease_;
  std::string cachedAgentExePath_;
  OpenInstallWindowFn openInstallWindowFn_;
  std::function<void()> quitFn_;
  CancelFunc logStreamCancel_;
};

}  // namespace halvex::ui
