#include "installer/assets.h"

#include "installer/endpoints.h"
#include "installer/processes.h"
#include "installer/registry_records.h"
#include "installer/service_control.h"
#include "installer/version.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/text.h"

namespace halvex::installer {

namespace {

// The status fields every handler starts from.
AssetStatus statusFromDescriptor(const AssetDescriptor& desc) {
  AssetStatus s;
  s.Name = desc.Name;
  s.DisplayName = desc.DisplayName;
  s.Stub = desc.Stub;
  s.Buttons = desc.Buttons;
  s.HasService = !desc.ServiceName.empty();
  return s;
}

AssetStatus stubStatus(const AssetDescriptor& desc) {
  AssetStatus s;
  s.Name = desc.Name;
  s.DisplayName = desc.DisplayName;
  s.Buttons = desc.Buttons;
  s.Stub = true;
  return s;
}

void clearInstallation(AssetStatus& s) {
  s.Installed = false;
  s.InstallDir.clear();
  s.InstalledVersion.clear();
  s.Running = false;
  s.NeedsReconfigure = false;
}

bool computeNeedsUpdate(const AssetStatus& s, std::string_view latest) {
  return s.Installed && !s.InstalledVersion.empty() && !latest.empty() &&
         CompareVersions(latest, s.InstalledVersion) == 1;
}

halvex::Status notInstalled(const AssetDescriptor& desc) { return Failf("{} is not installed", desc.DisplayName); }

}  // namespace

nlohmann::ordered_json ToJson(const AssetStatus& s) {
  nlohmann::ordered_json j;
  j["name"] = s.Name;
  j["displayName"] = s.DisplayName;
  j["installed"] = s.Installed;
  j["installDir"] = s.InstallDir;
  j["installedVersion"] = s.InstalledVersion;
  j["latestVersion"] = s.LatestVersion;
  j["running"] = s.Running;
  j["needsUpdate"] = s.NeedsUpdate;
  j["available"] = s.Available;
  j["stub"] = s.Stub;
  j["hasService"] = s.HasService;
  j["needsReconfigure"] = s.NeedsReconfigure;
  if (!s.Buttons.empty()) {
    nlohmann::ordered_json buttons = nlohmann::ordered_json::array();
    for (const auto& b : s.Buttons) {
      nlohmann::ordered_json button;
      button["id"] = b.ID;
      button["label"] = b.Label;
      button["bridgeMethod"] = b.BridgeMethod;
      buttons.push_back(std::move(button));
    }
    j["buttons"] = std::move(buttons);
  }
  return j;
}

nlohmann::ordered_json ToJson(const std::vector<AssetStatus>& statuses) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : statuses) list.push_back(ToJson(s));
  return list;
}

const std::vector<AssetDescriptor>& KnownAssets() {
  static const std::vector<AssetDescriptor> assets = [] {
    AssetDescriptor agent;
    agent.Name = std::string(kAssetAgent);
    agent.DisplayName = "Halvex Agent";
    agent.ExeName = "HalvexAgent.exe";
    agent.APIEndpoint = Endpoint(EndpointId::ReleaseAPI);
    agent.DefaultInstallSubPath = "Tessor Software GmbH\\Halvex\\Agent";
    agent.ServiceName = "HalvexAgent";
    agent.RegistryManaged = true;
    agent.RegistryDisplayName = "Halvex Agent";
    agent.Buttons = {{"open-dir", "Open Directory", "openAssetDirectory"}};

    AssetDescriptor manager;
    manager.Name = std::string(kAssetManager);
    manager.DisplayName = "Halvex Manager";
    manager.APIEndpoint = Endpoint(EndpointId::DownloadBase) + "manager/latest/win32/latest.yml";
    manager.DefaultInstallSubPath = "Tessor Software GmbH\\Halvex\\Manager";
    manager.RegistryManaged = true;
    manager.RegistryDisplayName = "Halvex Manager";
    return std::vector<AssetDescriptor>{agent, manager};
  }();
  return assets;
}

const AssetDescriptor* FindKnownAsset(std::string_view name) {
  for (const auto& d : KnownAssets()) {
    if (d.Name == name) return &d;
  }
  return nullptr;
}

// --- handlers ---

std::string ServiceAppHandler::resolveDir() const {
  if (DetectStateFn) {
    if (std::string dir = DetectStateFn().InstallDir; !dir.empty()) return dir;
  }
  if (DetectFn) return DetectFn().dir;
  return {};
}

AssetStatus ServiceAppHandler::Status(const Context&) {
  AssetStatus s = statusFromDescriptor(Desc);
  std::string version;
  if (DetectStateFn) {
    const InstallState st = DetectStateFn();
    s.Installed = st.Installed;
    s.InstallDir = st.InstallDir;
    version = st.Version;
    s.NeedsReconfigure = st.NeedsReconfigure;
  } else if (DetectFn) {
    const DetectedDir d = DetectFn();
    s.InstallDir = d.dir;
    version = d.version;
    s.Installed = !d.dir.empty();
  }
  s.InstalledVersion = FormatDisplayVersion(version);
  if (s.Installed || s.NeedsReconfigure) {
    if (!Desc.ServiceName.empty()) s.Running = isServiceRunning(Desc.ServiceName);
    // Without administrator rights the service query fails; a running process still tells.
    if (!s.Running && !Desc.ExeName.empty() && isProcessRunning(Desc.ExeName)) {
      s.Running = true;
      LogDebug("ServiceAppHandler.Status: process fallback marks running", {{"asset", Desc.Name}, {"exe", Desc.ExeName}});
    }
  }
  return s;
}

halvex::Status ServiceAppHandler::Start() {
  if (StartFn) return StartFn();
  const std::string dir = resolveDir();
  if (dir.empty()) return notInstalled(Desc);
  return StartService(platform::PathJoin(dir, Desc.ExeName));
}

halvex::Status ServiceAppHandler::Stop() {
  if (StopFn) return StopFn();
  const std::string dir = resolveDir();
  if (dir.empty()) return notInstalled(Desc);
  return StopService(platform::PathJoin(dir, Desc.ExeName));
}

AssetStatus ProcessAppHandler::Status(const Context&) {
  AssetStatus s = statusFromDescriptor(Desc);
  const DetectedProgram d = DetectFn ? DetectFn() : DetectedProgram{};
  s.Installed = !d.dir.empty();
  s.InstallDir = d.dir;
  s.InstalledVersion = FormatDisplayVersion(d.version);
  if (s.Installed && !d.exePath.empty()) s.Running = isProcessRunning(platform::PathBase(d.exePath));
  return s;
}

halvex::Status ProcessAppHandler::Start() {
  if (StartFn) return StartFn();
  const std::string exe = DetectFn ? DetectFn().exePath : std::string();
  if (exe.empty()) return notInstalled(Desc);
  return platform::StartProgram(exe);
}

halvex::Status ProcessAppHandler::Stop() {
  if (StopFn) return StopFn();
  const std::string exe = DetectFn ? DetectFn().exePath : std::string();
  if (exe.empty()) return notInstalled(Desc);
  return killProcessByName(platform::PathBase(exe));
}

Result<HandlerRegistry> buildHandlerRegistry(const std::vector<AssetDescriptor>& assets) {
  auto find = [&](std::string_view name) -> const AssetDescriptor* {
    for (const auto& d : assets) {
      if (d.Name == name) return &d;
    }
    return nullptr;
  };
  const AssetDescriptor* agent = find(kAssetAgent);
  if (!agent) return Failf("installer: KnownAssets missing descriptor for {}", kAssetAgent);
  const AssetDescriptor* manager = find(kAssetManager);
  if (!manager) return Failf("installer: KnownAssets missing descriptor for {}", kAssetManager);

  auto agentHandler = std::make_shared<ServiceAppHandler>();
  agentHandler->Desc = *agent;
  agentHandler->DetectStateFn = DetectInstall;
  auto managerHandler = std::make_shared<ProcessAppHandler>();
  managerHandler->Desc = *manager;
  managerHandler->DetectFn = [] {
    const InstalledProgram p = DetectManagerInstall();
    return DetectedProgram{p.installLocation, p.displayVersion, p.iconPath};
  };
  HandlerRegistry registry;
  registry.emplace(agent->Name, std::move(agentHandler));
  registry.emplace(manager->Name, std::move(managerHandler));
  return registry;
}

const HandlerRegistry& AssetHandlers() {
  static const HandlerRegistry registry = [] {
    auto built = buildHandlerRegistry(KnownAssets());
    if (!built) {
      LogError("asset handler registry", {{"err", built.error()}});
      return HandlerRegistry{};
    }
    return std::move(*built);
  }();
  return registry;
}

// --- release cache ---

void ReleaseCache::Apply(AssetStatus& status) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(status.Name);
  if (it == entries_.end()) return;
  status.Available = it->second.Available;
  status.LatestVersion = it->second.Latest;
  status.NeedsUpdate = computeNeedsUpdate(status, status.LatestVersion);
}

void ReleaseCache::Remember(std::string_view name, std::string latest, bool available) {
  std::lock_guard lock(mu_);
  entries_[std::string(name)] = {std::move(latest), available};
}

// --- status collection ---

AssetStatusSource::AssetStatusSource(std::vector<AssetDescriptor> assets, HandlerRegistry handlers, ReleaseLookup lookup,
                                     std::shared_ptr<ReleaseCache> cache)
    : assets_(std::move(assets)), handlers_(std::move(handlers)), lookup_(std::move(lookup)), cache_(std::move(cache)) {}

AssetStatus AssetStatusSource::local(const AssetDescriptor& desc, const Context& ctx, bool logMissingHandler) const {
  const auto it = handlers_.find(desc.Name);
  if (it == handlers_.end() || !it->second) {
    if (logMissingHandler) LogWarn("asset status: no handler registered", {{"asset", desc.Name}});
    return stubStatus(desc);
  }
  AssetStatus s = it->second->Status(ctx);
  if (desc.RegardAsNotInstalled) clearInstallation(s);
  return s;
}

AssetStatus AssetStatusSource::Fetch(const Context& ctx, const AssetDescriptor& desc) const {
  const bool hasHandler = handlers_.contains(desc.Name);
  AssetStatus s = local(desc, ctx, /*logMissingHandler=*/true);
  if (!hasHandler) return s;
  augmentWithAPI(ctx, s, desc);
  return s;
}

std::vector<AssetStatus> AssetStatusSource::FetchAll(const Context& ctx) const {
  std::vector<AssetStatus> out;
  out.reserve(assets_.size());
  for (const auto& desc : assets_) out.push_back(Fetch(ctx, desc));
  return out;
}

std::vector<AssetStatus> AssetStatusSource::FetchAllLocal() const {
  std::vector<AssetStatus> out;
  out.reserve(assets_.size());
  for (const auto& desc : assets_) {
    const bool hasHandler = handlers_.contains(desc.Name);
    AssetStatus s = local(desc, Context::Background(), /*logMissingHandler=*/false);
    if (hasHandler) applyAPICache(s);
    out.push_back(std::move(s));
  }
  return out;
}

void AssetStatusSource::augmentWithAPI(const Context& ctx, AssetStatus& status, const AssetDescriptor& desc) const {
  if (desc.Stub || desc.APIEndpoint.empty() || !lookup_) {
    applyAPICache(status);
    return;
  }
  auto [limited, cancel] = Context::WithTimeout(ctx, kLookupLimit);
  auto release = lookup_(limited, desc.Name);
  cancel();
  if (!release) {
    LogWarn("asset API fetch failed", {{"asset", desc.Name}, {"err", release.error()}});
    applyAPICache(status);  // the cache keeps the last good value
    return;
  }
  std::string latest = FormatDisplayVersion(release->Version);
  status.Available = true;
  status.LatestVersion = latest;
  status.NeedsUpdate = computeNeedsUpdate(status, latest);
  rememberAPIRelease(desc.Name, std::move(latest), true);
}

const AssetStatusSource& DefaultAssetSource() {
  static const AssetStatusSource source(KnownAssets(), AssetHandlers(), fetchRelease, std::make_shared<ReleaseCache>());
  return source;
}

std::vector<AssetStatus> FetchAllAssetStatuses(const Context& ctx) { return DefaultAssetSource().FetchAll(ctx); }
AssetStatus FetchAssetStatus(const Context& ctx, const AssetDescriptor& desc) {
  return DefaultAssetSource().Fetch(ctx, desc);
}
std::vector<AssetStatus> FetchAllLocalStatuses() { return DefaultAssetSource().FetchAllLocal(); }

// --- poller ---

bool statusesDiffer(const std::vector<AssetStatus>& a, const std::vector<AssetStatus>& b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const AssetStatus& x = a[i];
    const AssetStatus& y = b[i];
    if (x.Installed != y.Installed || x.Running != y.Running || x.InstalledVersion != y.InstalledVersion ||
        x.NeedsReconfigure != y.NeedsReconfigure || x.NeedsUpdate != y.NeedsUpdate ||
        x.LatestVersion != y.LatestVersion) {
      return true;
    }
  }
  return false;
}

namespace {

class SteadyClock final : public PollClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(const Context& ctx, TimePoint t) override {
    const auto now = Now();
    if (t <= now) return ctx.Done();
    return ctx.WaitFor(t - now);
  }
};

}  // namespace

PollClock& SteadyPollClock() {
  static SteadyClock clock;
  return clock;
}

void PollAssetStatus(const Context& ctx, const OnStatuses& onStatuses, const PollSettings& settings) {
  PollClock& clock = settings.clock ? *settings.clock : SteadyPollClock();
  const AssetStatusSource& source = settings.source ? *settings.source : DefaultAssetSource();
  const auto interval = std::chrono::duration_cast<PollClock::TimePoint::duration>(settings.interval);
  const int networkEvery = settings.networkEvery > 0 ? settings.networkEvery : 1;

  const PollClock::TimePoint start = clock.Now();
  PollClock::TimePoint next = start + interval;
  long long ticks = 0;
  bool delivered = false;
  std::vector<AssetStatus> last;
  for (;;) {
    if (clock.SleepUntil(ctx, next) || ctx.Done()) return;
    const PollClock::TimePoint woke = clock.Now();
    ++ticks;
    std::vector<AssetStatus> list;
    bool deliver = true;
    if (ticks % networkEvery == 0) {
      list = source.FetchAll(ctx);
    } else {
      list = source.FetchAllLocal();
      deliver = !delivered || statusesDiffer(list, last);
    }
    if (ctx.Done()) return;
    if (deliver) {
      if (onStatuses) onStatuses(list);
      last = std::move(list);
      delivered = true;
    }
    // Like a ticker with room for one tick: the next tick is the first one scheduled after this
    // wake-up. When the work outlasted it, it is taken at once; any others missed are dropped.
    next = start + ((woke - start) / interval + 1) * interval;
  }
}

}  // namespace halvex::installer
