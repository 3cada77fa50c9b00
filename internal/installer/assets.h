// The products the Toolbox manages ("assets"): the Agent (a Windows service) and the Manager (a
// desktop application). Their fixed table, one handler per asset that detects, starts and stops
// it, the status record each asset card shows, the cache of the newest published versions, and
// the loop that keeps the hub current.
//
//   auto list = installer::FetchAllAssetStatuses(ctx);   // with release lookups (network)
//   auto local = installer::FetchAllLocalStatuses();      // no network: the cached versions
//   installer::PollAssetStatus(ctx, [&](const auto& list) { window->PushAssetUpdate(...); });
//
// Threads: status collection may run on several threads at once. The handler registry and the
// table are read-only after start-up; the release cache is the one shared, locked value.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/detect.h"
#include "installer/release.h"
#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::installer {

using AssetName = std::string;
inline constexpr std::string_view kAssetAgent = "HalvexAgent";
inline constexpr std::string_view kAssetManager = "HalvexManager";

// An extra button on an asset card; pressing it calls BridgeMethod with {"assetName"}.
struct AssetButton {
  std::string ID;
  std::string Label;
  std::string BridgeMethod;

  bool operator==(const AssetButton&) const = default;
};

// What an asset is (not serialised).
struct AssetDescriptor {
  AssetName Name;
  std::string DisplayName;            // shown to the user and used in messages
  std::string ExeName;                // image name of the main process; empty when unknown
  std::string APIEndpoint;            // release source; only "empty or not" matters
  std::string DefaultInstallSubPath;  // descriptive
  std::string ServiceName;            // empty for a non-service asset
  bool RegistryManaged = false;       // descriptive
  std::string RegistryDisplayName;    // descriptive
  std::vector<AssetButton> Buttons;
  bool Stub = false;                  // placeholder: no release lookup, shown as a stub
  bool RegardAsNotInstalled = false;  // the card shows "not installed" whatever detection finds
};

// The status of one asset as the page receives it.
struct AssetStatus {
  std::string Name;
  std::string DisplayName;
  bool Installed = false;
  std::string InstallDir;
  std::string InstalledVersion;  // display form
  std::string LatestVersion;     // display form; empty when unknown
  bool Running = false;
  bool NeedsUpdate = false;
  bool Available = false;  // a published release is known
  bool Stub = false;
  bool HasService = false;
  bool NeedsReconfigure = false;
  std::vector<AssetButton> Buttons;

  bool operator==(const AssetStatus&) const = default;
};

// The JSON form, keys in the record's order; "buttons" only when there are any.
nlohmann::ordered_json ToJson(const AssetStatus& status);
nlohmann::ordered_json ToJson(const std::vector<AssetStatus>& statuses);

// The fixed table, in display order: the Agent, then the Manager. Its release addresses are the
// endpoint settings in effect when the table is first read.
const std::vector<AssetDescriptor>& KnownAssets();
const AssetDescriptor* FindKnownAsset(std::string_view name);

// Detects, starts and stops one asset. (The member named Status hides the error-value type in
// this scope, hence the qualified halvex::Status.)
class AppHandler {
 public:
  virtual ~AppHandler() = default;
  virtual halvex::Status Start() = 0;
  virtual AssetStatus Status(const Context& ctx) = 0;
  virtual halvex::Status Stop() = 0;
};

struct DetectedDir {
  std::string dir;
  std::string version;
};

// An asset that is a Windows service (the Agent).
class ServiceAppHandler final : public AppHandler {
 public:
  AssetDescriptor Desc;
  std::function<DetectedDir()> DetectFn;          // optional
  std::function<InstallState()> DetectStateFn;    // optional; wins over DetectFn
  std::function<halvex::Status()> StartFn;        // optional
  std::function<halvex::Status()> StopFn;         // optional

  halvex::Status Start() override;
  AssetStatus Status(const Context& ctx) override;
  halvex::Status Stop() override;
  // The install directory from DetectStateFn, else from DetectFn; empty when neither knows one.
  std::string resolveDir() const;
};

struct DetectedProgram {
  std::string dir;
  std::string version;
  std::string exePath;
};

// An asset that is a plain program (the Manager).
class ProcessAppHandler final : public AppHandler {
 public:
  AssetDescriptor Desc;
  std::function<DetectedProgram()> DetectFn;  // required
  std::function<halvex::Status()> StartFn;    // optional
  std::function<halvex::Status()> StopFn;     // optional

  halvex::Status Start() override;
  AssetStatus Status(const Context& ctx) override;
  halvex::Status Stop() override;
};

using HandlerRegistry = std::map<AssetName, std::shared_ptr<AppHandler>, std::less<>>;

// One handler per known asset: the Agent's detects through DetectInstall, the Manager's through
// its uninstall entry. Fails with "installer: KnownAssets missing descriptor for <name>" when
// the table lacks one of the two.
Result<HandlerRegistry> buildHandlerRegistry(const std::vector<AssetDescriptor>& assets);
// The process's registry, built once from KnownAssets (an empty one, with the error logged,
// should the table ever lack a descriptor).
const HandlerRegistry& AssetHandlers();

// The last release lookup that succeeded per asset. Never cleared during the process's life.
class ReleaseCache {
 public:
  // Available, LatestVersion and NeedsUpdate from the asset's entry; unchanged without one.
  void Apply(AssetStatus& status) const;
  void Remember(std::string_view name, std::string latest, bool available);

 private:
  struct lastAPIRelease {
    std::string Latest;
    bool Available = false;
  };
  mutable std::mutex mu_;
  std::map<AssetName, lastAPIRelease, std::less<>> entries_;
};

// The newest release of an asset (the release service or the Manager manifest).
using ReleaseLookup = std::function<Result<AgentRelease>(const Context&, std::string_view assetName)>;

// Status collection over a table, its handlers, a release lookup and a cache. The program uses
// the process-wide one (DefaultAssetSource: KnownAssets, AssetHandlers, fetchRelease and the
// process's cache); tests build their own over stand-in handlers, lookups and a fresh cache.
class AssetStatusSource {
 public:
  AssetStatusSource(std::vector<AssetDescriptor> assets, HandlerRegistry handlers, ReleaseLookup lookup,
                    std::shared_ptr<ReleaseCache> cache);

  std::vector<AssetStatus> FetchAll(const Context& ctx) const;
  AssetStatus Fetch(const Context& ctx, const AssetDescriptor& desc) const;
  std::vector<AssetStatus> FetchAllLocal() const;

  void augmentWithAPI(const Context& ctx, AssetStatus& status, const AssetDescriptor& desc) const;
  void applyAPICache(AssetStatus& status) const { cache_->Apply(status); }
  void rememberAPIRelease(std::string_view name, std::string latest, bool available) const {
    cache_->Remember(name, std::move(latest), available);
  }

  static constexpr std::chrono::seconds kLookupLimit{10};

 private:
  AssetStatus local(const AssetDescriptor& desc, const Context& ctx, bool logMissingHandler) const;

  std::vector<AssetDescriptor> assets_;
  HandlerRegistry handlers_;
  ReleaseLookup lookup_;
  std::shared_ptr<ReleaseCache> cache_;
};

const AssetStatusSource& DefaultAssetSource();

std::vector<AssetStatus> FetchAllAssetStatuses(const Context& ctx);
AssetStatus FetchAssetStatus(const Context& ctx, const AssetDescriptor& desc);
std::vector<AssetStatus> FetchAllLocalStatuses();

// Whether a local poll has news for the page: a different length, or a difference in Installed,
// Running, InstalledVersion, NeedsReconfigure, NeedsUpdate or LatestVersion at some position.
bool statusesDiffer(const std::vector<AssetStatus>& a, const std::vector<AssetStatus>& b);

// The poller's time: the real steady clock, or a clock a test moves by hand.
class PollClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~PollClock() = default;
  virtual TimePoint Now() = 0;
  // Waits until `t` or until ctx ends; true when ctx ended first.
  virtual bool SleepUntil(const Context& ctx, TimePoint t) = 0;
};
PollClock& SteadyPollClock();

using OnStatuses = std::function<void(const std::vector<AssetStatus>&)>;

struct PollSettings {
  std::chrono::milliseconds interval{5000};  // one tick
  int networkEvery = 24;                      // every 24th tick (120 s) looks releases up
  PollClock* clock = nullptr;                 // null: the steady clock
  const AssetStatusSource* source = nullptr;  // null: DefaultAssetSource()
};

// Runs until ctx ends, on the calling thread. Ticks every interval, the first one interval after
// the call; a tick that comes late (a slow lookup) is taken at once and the ones missed meanwhile
// are dropped. Every networkEvery-th tick delivers FetchAll; the others deliver FetchAllLocal
// only when it differs from the last list delivered (the first local poll always delivers).
void PollAssetStatus(const Context& ctx, const OnStatuses& onStatuses, const PollSettings& settings = {});

}  // namespace halvex::installer
