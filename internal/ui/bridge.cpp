#include "ui/bridge.h"

#include <windows.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <thread>

#include "installer/assets.h"
#include "installer/endpoints.h"
#include "installer/probes.h"
#include "installer/registry_records.h"
#include "logging/log.h"
#include "platform/console.h"
#include "platform/guarded.h"
#include "platform/text.h"
#include "ui/window.h"

namespace halvex::ui {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kDefaultTitle = "Halvex Toolbox";
constexpr auto kGetAssetsLimit = std::chrono::seconds(15);
constexpr auto kExitDelay = std::chrono::milliseconds(50);
constexpr int kFramedWidth = 1280;
constexpr int kFramedHeight = 720;

ordered_json ok() { return "ok"; }

// Deepest nesting of arrays and objects in a JSON text, counted without parsing it (brackets
// inside strings do not count).
int nestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

std::string_view typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_float: return "number";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    default: return "value";
  }
}

enum class ArgType { Text, Flag, Integer };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

std::string_view expected(ArgType t) {
  switch (t) {
    case ArgType::Text: return "a string";
    case ArgType::Flag: return "a boolean";
    case ArgType::Integer: return "an integer";
  }
  return "a value";
}

bool fits(const json& v, ArgType t) {
  switch (t) {
    case ArgType::Text: return v.is_string();
    case ArgType::Flag: return v.is_boolean();
    case ArgType::Integer:
      if (v.is_number_integer()) return true;
      return v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  }
  return false;
}

// Argument records of the method table.
constexpr ArgSpec kInstallArgs[] = {{"installDir", ArgType::Text},  {"autoStart", ArgType::Flag},
                                    {"toolboxMode", ArgType::Flag}, {"allUsers", ArgType::Flag},
                                    {"port", ArgType::Integer},     {"interactiveProcesses", ArgType::Flag},
                                    {"windowsUser", ArgType::Text}, {"deploymentsDir", ArgType::Text}};
constexpr ArgSpec kModifyArgs[] = {{"installDir", ArgType::Text},
                                   {"autoStart", ArgType::Flag},
                                   {"toolboxMode", ArgType::Flag},
                                   {"allUsers", ArgType::Flag}};
constexpr ArgSpec kDirArgs[] = {{"installDir", ArgType::Text}};
constexpr ArgSpec kReconfigureArgs[] = {{"assetName", ArgType::Text}, {"installDir", ArgType::Text}};
constexpr ArgSpec kAssetActionArgs[] = {{"assetName", ArgType::Text}, {"action", ArgType::Text}};
constexpr ArgSpec kActionArgs[] = {{"action", ArgType::Text}};
constexpr ArgSpec kAssetArgs[] = {{"assetName", ArgType::Text}};
constexpr ArgSpec kToolboxSetupArgs[] = {{"allUsers", ArgType::Flag}, {"createStartMenu", ArgType::Flag}};
constexpr ArgSpec kRegionArgs[] = {{"region", ArgType::Text}};
constexpr ArgSpec kMessageArgs[] = {{"title", ArgType::Text}, {"message", ArgType::Text}};
constexpr ArgSpec kPickArgs[] = {{"initial", ArgType::Text}};

}  // namespace

// A method's arguments as its record: every field of the record, a missing or mistyped one at
// its empty value (empty text, false, 0). Mistyped fields are skipped, the rest still read, and
// the first mistake is kept for the methods that refuse such arguments.
struct Bridge::Args {
  std::map<std::string, json, std::less<>> values;
  std::optional<Error> error;

  static Args decode(const json& raw, std::span<const ArgSpec> spec) {
    Args a;
    if (raw.is_null()) return a;
    if (!raw.is_object()) {
      a.error = Error(fmt::format("decode arguments: expected an object, got {}", typeName(raw)));
      return a;
    }
    for (const ArgSpec& field : spec) {
      const auto it = raw.find(std::string(field.key));
      if (it == raw.end() || it->is_null()) continue;
      if (!fits(*it, field.type)) {
        if (!a.error) {
          a.error = Error(fmt::format("decode arguments: \"{}\" must be {}, got {}", field.key, expected(field.type),
                                      typeName(*it)));
        }
        continue;
      }
      a.values.emplace(std::string(field.key), *it);
    }
    return a;
  }

  std::string text(std::string_view key) const {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second.get<std::string>();
  }
  bool flag(std::string_view key) const {
    const auto it = values.find(key);
    return it != values.end() && it->second.get<bool>();
  }
  std::int64_t integer(std::string_view key) const {
    const auto it = values.find(key);
    return it == values.end() ? 0 : it->second.get<std::int64_t>();
  }
};

// One row of the method table. `run` is null for the methods whose work comes with the Agent,
// Toolbox and Manager operations: they answer "<method> is not available yet" (after their
// arguments were checked), never a pretended success.
struct Bridge::Method {
  std::string_view name;
  std::span<const ArgSpec> args;
  bool strict;  // arguments that fail to decode end the call with the decoder's text
  Result<ordered_json> (*run)(Bridge&, const Args&);
};

std::span<const Bridge::Method> Bridge::methodTable() {
  using A = const Args&;
  static const std::array<Method, 36> table{{
      {"getState", {}, false, [](Bridge& b, A) -> Result<ordered_json> { return b.getState(); }},
      {"exit", {}, false, [](Bridge& b, A) { return b.exitWindow(); }},
      {"cancel", {}, false, [](Bridge& b, A) { return b.cancel(); }},
      {"alert", kMessageArgs, false, [](Bridge& b, A a) { return b.askUser(a, false); }},
      {"confirm", kMessageArgs, false, [](Bridge& b, A a) { return b.askUser(a, true); }},
      {"splashDone", {}, false, [](Bridge& b, A) { return b.splashDone(); }},
      {"getRegion", {}, false, [](Bridge& b, A) { return b.getRegion(); }},
      {"setRegion", kRegionArgs, true, [](Bridge& b, A a) { return b.setRegion(a); }},
      {"prefetch", {}, false, nullptr},
      {"getAssets", {}, false, [](Bridge& b, A) { return b.getAssets(); }},
      {"checkDownloadedAgent", {}, false, nullptr},
      {"probeAgentConfig", {}, false, nullptr},
      {"getWindowsLocalUsers", {}, false, nullptr},
      {"checkAndStartPendingInstall", {}, false, nullptr},
      {"getAgentRootPassword", kDirArgs, false, [](Bridge& b, A a) { return b.getAgentRootPassword(a); }},
      {"checkToolboxUpdate", {}, false, nullptr},
      {"pickDirectory", kPickArgs, false, nullptr},
      {"stopAgentLogStream", {}, false, [](Bridge& b, A) { return b.stopAgentLogStream(); }},
      {"openServiceInstallWindow", {}, false, [](Bridge& b, A) { return b.openServiceInstallWindow(); }},
      {"openAppInstallWindow", kAssetArgs, true, [](Bridge& b, A a) { return b.openAppInstallWindow(a); }},
      {"downloadAgent", {}, false, nullptr},
      {"startInstall", kInstallArgs, true, nullptr},
      {"startRepair", kDirArgs, true, nullptr},
      {"startModify", kModifyArgs, true, nullptr},
      {"startUninstall", kDirArgs, true, nullptr},
      {"reconfigureAgentService", kReconfigureArgs, false, nullptr},
      {"startAgentAction", kActionArgs, true, nullptr},
      {"startAssetAction", kAssetActionArgs, true, nullptr},
      {"streamAgentLogs", kAssetArgs, false, nullptr},
      {"openAssetDirectory", kAssetArgs, false, nullptr},
      {"openAssetLogs", kAssetArgs, false, nullptr},
      {"startToolboxSetup", kToolboxSetupArgs, true, nullptr},
      {"startToolboxRepair", {}, false, nullptr},
      {"startToolboxUninstall", {}, false, nullptr},
      {"startToolboxUpdate", {}, false, nullptr},
      {"restartInToolbox", {}, false, nullptr},
  }};
  return table;
}

const Bridge::Method* Bridge::findMethod(std::string_view name) {
  for (const Method& m : methodTable()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::vector<std::string_view> Bridge::MethodNames() {
  std::vector<std::string_view> names;
  for (const Method& m : methodTable()) names.push_back(m.name);
  return names;
}

// --- envelopes ---

Result<rpcRequest> decodeRequest(std::string_view text) {
  if (text.size() > kMaxRequestBytes) {
    return Failf("invalid request: request of {} bytes is larger than {} bytes", text.size(), kMaxRequestBytes);
  }
  if (nestingDepth(text) > kMaxRequestDepth) {
    return Failf("invalid request: nested deeper than {} levels", kMaxRequestDepth);
  }
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception& e) {
    return Fail(std::string("invalid request: ") + e.what());
  }
  if (!parsed.is_object()) return Failf("invalid request: expected an object, got {}", typeName(parsed));
  rpcRequest req;
  if (const auto m = parsed.find("method"); m != parsed.end() && !m->is_null()) {
    if (!m->is_string()) return Failf("invalid request: \"method\" must be a string, got {}", typeName(*m));
    req.method = m->get<std::string>();
  }
  if (const auto a = parsed.find("args"); a != parsed.end()) req.args = std::move(*a);
  return req;
}

std::string encodeResponse(const rpcResponse& response) {
  ordered_json out = ordered_json::object();
  if (!response.result.is_null()) out["result"] = response.result;
  if (!response.error.empty()) out["error"] = response.error;
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// --- bridge ---

Bridge::Bridge(std::string appVersion, std::string mode, installer::InstallState state, std::string targetAssetName)
    : appVersion_(std::move(appVersion)),
      mode_(std::move(mode)),
      state_(std::move(state)),
      targetAssetName_(std::move(targetAssetName)),
      messageBox_(platform::MessageBoxNoOwner) {}

std::string Bridge::handle(std::string_view request) {
  return platform::Guarded("page bridge", encodeResponse({.error = "internal error"}), [&] {
    auto req = decodeRequest(request);
    if (!req) return encodeResponse({.error = req.error().Message()});
    LogDebug("bridge call", {{"method", req->method}});
    auto result = dispatch(req->method, req->args);
    if (!result) {
      LogError("bridge error", {{"method", req->method}, {"err", result.error()}});
      return encodeResponse({.error = result.error().Message()});
    }
    return encodeResponse({.result = std::move(*result)});
  });
}

Result<ordered_json> Bridge::dispatch(std::string_view method, const json& args) {
  const Method* m = findMethod(method);
  if (!m) return Failf("unknown method: {}", method);
  const Args decoded = Args::decode(args, m->args);
  if (m->strict && decoded.error) return std::unexpected(*decoded.error);
  if (!m->run) return Failf("{} is not available yet", method);
  return m->run(*this, decoded);
}

ordered_json Bridge::getState() const {
  std::string mode = mode_;
  if (mode.empty()) mode = state_.Installed && state_.ToolboxInstalled ? "hub" : "install";
  ordered_json s;
  s["mode"] = mode;
  s["existingInstall"] = state_.Installed;
  s["installDir"] = state_.InstallDir;
  s["currentVersion"] = state_.Version;
  s["hasAutoStart"] = state_.HasAutoStart;
  s["toolboxInstalled"] = state_.ToolboxInstalled;
  s["toolboxInstallDir"] = state_.ToolboxInstallDir;
  s["toolboxAllUsers"] = state_.ToolboxAllUsers;
  s["regionSet"] = installer::IsRegionSet();
  s["region"] = installer::ReadRegion();
  s["appVersion"] = appVersion_;
  s["targetAssetName"] = targetAssetName_;
  // The region page names each region's download host, from the same settings the downloads use.
  s["regionHosts"] = {{"global", installer::hostOf(installer::Endpoint(installer::EndpointId::DownloadBase))},
                      {"russia", installer::hostOf(installer::Endpoint(installer::EndpointId::DownloadBaseRussia))}};
  return s;
}

Result<ordered_json> Bridge::exitWindow() {
  if (CancelFunc cancel = cancelFn()) cancel();
  std::shared_ptr<Window> w = window();
  if (!w) return ok();
  const HWND hwnd = w->hwnd();
  if (mode_ == "toolbox") {
    // The hub stays in the notification area: back to its home page, then out of sight.
    w->EvalJS("window.onNavigateHome && window.onNavigateHome()");
    (void)w->Dispatch([hwnd] { ShowWindow(hwnd, SW_HIDE); });
    return ok();
  }
  (void)w->Dispatch([hwnd] { ShowWindow(hwnd, SW_HIDE); });
  std::weak_ptr<Window> weak = w;
  std::thread([weak] {
    platform::Guarded("exit: end window", [&] {
      std::this_thread::sleep_for(kExitDelay);
      if (auto w = weak.lock()) w->Terminate();
    });
  }).detach();
  return ok();
}

Result<ordered_json> Bridge::cancel() {
  if (CancelFunc cancel = cancelFn()) cancel();
  return ok();
}

Result<ordered_json> Bridge::askUser(const Args& args, bool confirm) {
  std::string title = args.text("title");
  if (title.empty()) title = kDefaultTitle;
  MessageBoxFn box;
  {
    std::lock_guard lock(mu_);
    box = messageBox_;
  }
  const unsigned style = confirm ? (MB_OKCANCEL | MB_ICONQUESTION) : MB_ICONINFORMATION;
  const int pressed = box ? box(title, args.text("message"), style) : 0;
  if (!confirm) return ok();
  return ordered_json(pressed == IDOK);
}

Result<ordered_json> Bridge::splashDone() {
  if (mode_ == "toolbox") return ok();
  if (auto w = window()) w->ResizeAndCenter(kFramedWidth, kFramedHeight);
  return ok();
}

Result<ordered_json> Bridge::getRegion() {
  ordered_json r;
  r["region"] = installer::ReadRegion();
  r["isSet"] = installer::IsRegionSet();
  return r;
}

Result<ordered_json> Bridge::setRegion(const Args& args) {
  const std::string region = args.text("region");
  if (region != installer::kRegionGlobal && region != installer::kRegionRussia) {
    return Failf("invalid region: {}", platform::QuoteText(region));
  }
  if (auto st = installer::WriteRegion(region); !st) return std::unexpected(st.error());
  LogInfo("region set", {{"region", region}});
  return ok();
}

Result<ordered_json> Bridge::getAssets() {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kGetAssetsLimit);
  const auto list = installer::FetchAllAssetStatuses(ctx);
  cancel();
  return installer::ToJson(list);
}

Result<ordered_json> Bridge::getAgentRootPassword(const Args& args) {
  std::string dir = installer::DetectInstall().InstallDir;
  if (dir.empty()) dir = args.text("installDir");
  ordered_json r;
  r["password"] = installer::ReadRootPasswordFile(dir);  // never logged
  return r;
}

Result<ordered_json> Bridge::stopAgentLogStream() {
  if (CancelFunc cancel = takeLogStreamCancel()) cancel();
  return ok();
}

Result<ordered_json> Bridge::openServiceInstallWindow() {
  OpenInstallWindowFn open;
  {
    std::lock_guard lock(mu_);
    open = openInstallWindowFn_;
  }
  if (open) open(std::string());
  return ok();
}

Result<ordered_json> Bridge::openAppInstallWindow(const Args& args) {
  const std::string asset = args.text("assetName");
  if (asset == installer::kAssetAgent && installer::DetectInstall().NeedsReconfigure) {
    return Fail("openAppInstallWindow: the Agent reconfiguration is not available yet");
  }
  if (asset == installer::kAssetManager) {
    return Fail("openAppInstallWindow: the Manager installation is not available yet");
  }
  OpenInstallWindowFn open;
  {
    std::lock_guard lock(mu_);
    open = openInstallWindowFn_;
  }
  if (open) open(asset);
  return ok();
}

// --- shared fields ---

void Bridge::attachWindow(std::weak_ptr<Window> window) {
  std::lock_guard lock(mu_);
  window_ = std::move(window);
}

std::shared_ptr<Window> Bridge::window() const {
  std::lock_guard lock(mu_);
  return window_.lock();
}

void Bridge::setMessageBox(MessageBoxFn fn) {
  std::lock_guard lock(mu_);
  messageBox_ = std::move(fn);
}

void Bridge::setCancelFn(CancelFunc fn) {
  std::lock_guard lock(mu_);
  cancelFn_ = std::move(fn);
}

CancelFunc Bridge::cancelFn() const {
  std::lock_guard lock(mu_);
  return cancelFn_;
}

void Bridge::setLogStreamCancel(CancelFunc fn) {
  std::lock_guard lock(mu_);
  logStreamCancel_ = std::move(fn);
}

CancelFunc Bridge::takeLogStreamCancel() {
  std::lock_guard lock(mu_);
  return std::exchange(logStreamCancel_, CancelFunc());
}

void Bridge::setCachedRelease(std::optional<installer::AgentRelease> release) {
  std::lock_guard lock(mu_);
  cachedRelease_ = std::move(release);
}

std::optional<installer::AgentRelease> Bridge::cachedRelease() const {
  std::lock_guard lock(mu_);
  return cachedRelease_;
}

void Bridge::setCachedAgentExePath(std::string path) {
  std::lock_guard lock(mu_);
  cachedAgentExePath_ = std::move(path);
}

std::string Bridge::cachedAgentExePath() const {
  std::lock_guard lock(mu_);
  return cachedAgentExePath_;
}

void Bridge::setOpenInstallWindowFn(OpenInstallWindowFn fn) {
  std::lock_guard lock(mu_);
  openInstallWindowFn_ = std::move(fn);
}

void Bridge::setQuitFn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  quitFn_ = std::move(fn);
}

std::function<void()> Bridge::quitFn() const {
  std::lock_guard lock(mu_);
  return quitFn_;
}

}  // namespace halvex::ui
