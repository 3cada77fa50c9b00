// Asset status as plain logic: handlers over stand-in detection, the release cache, the JSON
// form, and the poller's cadence on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "installer/assets.h"

namespace halvex {
namespace {

using namespace std::chrono_literals;
using installer::AssetDescriptor;
using installer::AssetStatus;
using installer::AssetStatusSource;

AssetDescriptor descriptor(std::string name, std::string api = "https://api.example/") {
  AssetDescriptor d;
  d.Name = name;
  d.DisplayName = "Display " + name;
  d.APIEndpoint = std::move(api);
  return d;
}

// A program asset whose detection the test controls.
std::shared_ptr<installer::ProcessAppHandler> programHandler(AssetDescriptor desc, std::string dir, std::string version) {
  auto h = std::make_shared<installer::ProcessAppHandler>();
  h->Desc = std::move(desc);
  h->DetectFn = [dir, version] { return installer::DetectedProgram{dir, version, ""}; };
  return h;
}

TEST(AssetTable, KnownAssetsAndTheirJson) {
  const auto& assets = installer::KnownAssets();
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].Name, "HalvexAgent");
  EXPECT_EQ(assets[0].ServiceName, "HalvexAgent");
  EXPECT_EQ(assets[0].ExeName, "HalvexAgent.exe");
  EXPECT_FALSE(assets[0].APIEndpoint.empty());
  ASSERT_EQ(assets[0].Buttons.size(), 1u);
  EXPECT_EQ(assets[0].Buttons[0], (installer::AssetButton{"open-dir", "Open Directory", "openAssetDirectory"}));
  EXPECT_EQ(assets[1].Name, "HalvexManager");
  EXPECT_TRUE(assets[1].APIEndpoint.ends_with("manager/latest/win32/latest.yml"));
  EXPECT_TRUE(assets[1].ServiceName.empty());

  AssetStatus agent;
  agent.Name = "HalvexAgent";
  agent.Buttons = assets[0].Buttons;
  EXPECT_EQ(installer::ToJson(agent).dump(),
            R"({"name":"HalvexAgent","displayName":"","installed":false,"installDir":"","installedVersion":"",)"
            R"("latestVersion":"","running":false,"needsUpdate":false,"available":false,"stub":false,)"
            R"("hasService":false,"needsReconfigure":false,"buttons":[{"id":"open-dir","label":"Open Directory",)"
            R"("bridgeMethod":"openAssetDirectory"}]})");
  AssetStatus manager;
  manager.Name = "HalvexManager";
  EXPECT_FALSE(installer::ToJson(manager).contains("buttons"));
}

TEST(AssetTable, RegistryNeedsBothDescriptors) {
  EXPECT_TRUE(installer::buildHandlerRegistry(installer::KnownAssets()));
  auto missing = installer::buildHandlerRegistry({installer::KnownAssets()[0]});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "installer: KnownAssets missing descriptor for HalvexManager");
  EXPECT_EQ(installer::AssetHandlers().size(), 2u);
}

TEST(AssetHandlers, ServiceHandlerTakesTheStateAndFailsToStartWhatIsNotInstalled) {
  installer::ServiceAppHandler h;
  h.Desc = descriptor("Svc");
  h.Desc.ServiceName = "HalvexNoSuchServiceForTests";
  installer::InstallState st;
  st.Installed = true;
  st.InstallDir = "C:\\Svc";
  st.Version = "2.04.0.0";
  st.NeedsReconfigure = false;
  h.DetectStateFn = [&] { return st; };
  AssetStatus s = h.Status(Context::Background());
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.InstallDir, "C:\\Svc");
  EXPECT_EQ(s.InstalledVersion, "2.4.0");
  EXPECT_TRUE(s.HasService);
  EXPECT_FALSE(s.Running);  // no such service, no process of that name
  EXPECT_EQ(h.resolveDir(), "C:\\Svc");

  // With nothing detected, Start and Stop name the asset.
  st = {};
  auto started = h.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "Display Svc is not installed");
  EXPECT_EQ(h.Stop().error().Message(), "Display Svc is not installed");

  // DetectFn alone: installed when it names a directory.
  installer::ServiceAppHandler byDir;
  byDir.Desc = descriptor("Dir");
  byDir.DetectFn = [] { return installer::DetectedDir{"D:\\x", "1.0"}; };
  EXPECT_TRUE(byDir.Status(Context::Background()).Installed);
  EXPECT_FALSE(byDir.Status(Context::Background()).HasService);
  installer::ServiceAppHandler nothing;
  nothing.Desc = descriptor("None");
  EXPECT_FALSE(nothing.Status(Context::Background()).Installed);
  int calls = 0;
  nothing.StartFn = [&]() -> Status {
    ++calls;
    return {};
  };
  EXPECT_TRUE(nothing.Start());
  EXPECT_EQ(calls, 1);
}

TEST(AssetStatusSource, ReleaseLookupSetsLatestAndTheCacheKeepsItThroughFailures) {
  auto cache = std::make_shared<installer::ReleaseCache>();
  bool networkUp = false;
  std::string published = "2.5.0";
  std::atomic<int> lookups{0};
  auto lookup = [&](const Context& ctx, std::string_view name) -> Result<installer::AgentRelease> {
    ++lookups;
    EXPECT_TRUE(ctx.Deadline().has_value());  // each lookup has its own limit
    if (!networkUp) return Fail("no network");
    return installer::AgentRelease{published, "https://x/" + std::string(name), "hash"};
  };
  const AssetDescriptor agent = descriptor("A");
  installer::HandlerRegistry handlers{{"A", programHandler(agent, "C:\\A", "2.4.1")}};
  AssetStatusSource source({agent}, handlers, lookup, cache);

  // Before any successful lookup: nothing known.
  AssetStatus s = source.Fetch(Context::Background(), agent);
  EXPECT_EQ(s.LatestVersion, "");
  EXPECT_FALSE(s.Available);
  EXPECT_FALSE(s.NeedsUpdate);

  networkUp = true;
  s = source.Fetch(Context::Background(), agent);
  EXPECT_EQ(s.LatestVersion, "2.5.0");
  EXPECT_TRUE(s.Available);
  EXPECT_TRUE(s.NeedsUpdate);

  // The network goes away: the last good value stays, for lookups and for local polls.
  networkUp = false;
  s = source.Fetch(Context::Background(), agent);
  EXPECT_EQ(s.LatestVersion, "2.5.0");
  EXPECT_TRUE(s.NeedsUpdate);
  const int before = lookups;
  auto local = source.FetchAllLocal();
  EXPECT_EQ(lookups, before);  // local polls never look anything up
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].LatestVersion, "2.5.0");
  EXPECT_TRUE(local[0].Available);
}

TEST(AssetStatusSource, NeedsUpdateRules) {
  struct Case {
    const char* what;
    std::string dir, installed, latest;
    bool needsUpdate;
  };
  const Case cases[] = {
      {"newer published", "C:\\A", "2.4.1", "2.5.0", true},
      {"same", "C:\\A", "2.4.1", "2.4.1.0", false},
      {"older published", "C:\\A", "2.4.1", "2.3.9", false},
      {"installed version unknown", "C:\\A", "", "9.0.0", false},
      {"not installed", "", "", "9.0.0", false},
  };
  for (const Case& c : cases) {
    const AssetDescriptor d = descriptor("A");
    AssetStatusSource source({d}, {{"A", programHandler(d, c.dir, c.installed)}},
                             [&](const Context&, std::string_view) -> Result<installer::AgentRelease> {
                               return installer::AgentRelease{c.latest, "", ""};
                             },
                             std::make_shared<installer::ReleaseCache>());
    EXPECT_EQ(source.Fetch(Context::Background(), d).NeedsUpdate, c.needsUpdate) << c.what;
    // The cached value gives the same answer on a local poll.
    EXPECT_EQ(source.FetchAllLocal()[0].NeedsUpdate, c.needsUpdate) << c.what;
  }
}

TEST(AssetStatusSource, StubsRegardAsNotInstalledAndMissingHandlers) {
  int lookups = 0;
  auto lookup = [&](const Context&, std::string_view) -> Result<installer::AgentRelease> {
    ++lookups;
    return installer::AgentRelease{"1.0", "", ""};
  };
  AssetDescriptor stub = descriptor("Stub");
  stub.Stub = true;
  AssetDescriptor noApi = descriptor("NoApi", "");
  AssetDescriptor hidden = descriptor("Hidden");
  hidden.RegardAsNotInstalled = true;
  AssetDescriptor orphan = descriptor("Orphan");
  orphan.Buttons = {{"b", "B", "m"}};
  installer::HandlerRegistry handlers{{"Stub", programHandler(stub, "C:\\S", "1")},
                                      {"NoApi", programHandler(noApi, "C:\\N", "1")},
                                      {"Hidden", programHandler(hidden, "C:\\H", "1")}};
  AssetStatusSource source({stub, noApi, hidden, orphan}, handlers, lookup, std::make_shared<installer::ReleaseCache>());
  const auto all = source.FetchAll(Context::Background());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(all[0].Stub);
  EXPECT_TRUE(all[0].Installed);
  EXPECT_TRUE(all[1].Installed);
  EXPECT_FALSE(all[2].Installed);
  EXPECT_EQ(all[2].InstallDir, "");
  EXPECT_EQ(all[2].InstalledVersion, "");
  EXPECT_EQ(lookups, 1);  // only "Hidden" has a release source and is no stub
  EXPECT_TRUE(all[3].Stub);
  EXPECT_EQ(all[3].DisplayName, "Display Orphan");
  EXPECT_EQ(all[3].Buttons.size(), 1u);
  EXPECT_FALSE(all[3].Available);
}

TEST(AssetPoller, DifferenceIgnoresTheInstallDirectory) {
  AssetStatus a;
  a.Name = "A";
  AssetStatus b = a;
  b.InstallDir = "elsewhere";
  b.Buttons = {{"x", "y", "z"}};
  EXPECT_FALSE(installer::statusesDiffer({a}, {b}));
  EXPECT_TRUE(installer::statusesDiffer({a}, {a, a}));
  for (auto change : std::initializer_list<void (*)(AssetStatus&)>{
           [](AssetStatus& s) { s.Installed = true; }, [](AssetStatus& s) { s.Running = true; },
           [](AssetStatus& s) { s.InstalledVersion = "1"; }, [](AssetStatus& s) { s.NeedsReconfigure = true; },
           [](AssetStatus& s) { s.NeedsUpdate = true; }, [](AssetStatus& s) { s.LatestVersion = "2"; }}) {
    AssetStatus c = a;
    change(c);
    EXPECT_TRUE(installer::statusesDiffer({a}, {c}));
  }
}

// A clock that moves only when the test says so. The poller sleeps on it; Advance moves time on
// and returns once the poller has done the work of that tick and sleeps again.
class ManualClock final : public installer::PollClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(const Context& ctx, TimePoint t) override {
    std::unique_lock lock(mu_);
    ++sleeps_;
    asleep_ = true;
    cv_.notify_all();
    for (;;) {
      if (ctx.Done()) return true;
      if (now_ >= t) break;
      cv_.wait_for(lock, 5ms);
    }
    asleep_ = false;
    return false;
  }
  void Advance(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return asleep_; }));
    const long seen = sleeps_;
    now_ += d;
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return sleeps_ > seen; }));
  }
  void WaitSleeping() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return asleep_; }));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{};
  long sleeps_ = 0;
  bool asleep_ = false;
};

TEST(AssetPoller, FiveSecondLocalTicksAndANetworkLookupEvery120Seconds) {
  ManualClock clock;
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::string>> fetches;  // (seconds since start, "local"/"network")
  std::vector<std::int64_t> deliveries;
  std::string installedVersion = "1.0";
  const auto start = clock.Now();
  auto since = [&] { return std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count(); };

  // A handler whose detection is recorded as a fetch; the lookup marks the network ones.
  const AssetDescriptor d = descriptor("A");
  auto handler = std::make_shared<installer::ProcessAppHandler>();
  handler->Desc = d;
  handler->DetectFn = [&] {
    std::lock_guard lock(mu);
    fetches.emplace_back(since(), "local");
    return installer::DetectedProgram{"C:\\A", installedVersion, ""};
  };
  AssetStatusSource source({d}, {{"A", handler}},
                           [&](const Context&, std::string_view) -> Result<installer::AgentRelease> {
                             std::lock_guard lock(mu);
                             fetches.back().second = "network";
                             return installer::AgentRelease{"1.0", "", ""};
                           },
                           std::make_shared<installer::ReleaseCache>());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread poller([&, ctx = ctx] {
    installer::PollAssetStatus(ctx, [&](const std::vector<AssetStatus>&) {
      std::lock_guard lock(mu);
      deliveries.push_back(since());
    }, {.clock = &clock, .source = &source});
  });

  clock.WaitSleeping();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(fetches.empty());  // nothing at once
  }
  for (int tick = 1; tick <= 48; ++tick) {
    if (tick == 30) {
      std::lock_guard lock(mu);
      installedVersion = "1.1";  // a change a local poll must deliver
    }
    clock.Advance(5s);
  }
  clock.WaitSleeping();
  cancel();
  poller.join();

  std::lock_guard lock(mu);
  ASSERT_EQ(fetches.size(), 48u);
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    const std::int64_t at = static_cast<std::int64_t>(i + 1) * 5;
    EXPECT_EQ(fetches[i].first, at);
    EXPECT_EQ(fetches[i].second, at % 120 == 0 ? "network" : "local") << "at " << at << " s";
  }
  // The first local poll, both network polls (always delivered) and the one change.
  EXPECT_EQ(deliveries, (std::vector<std::int64_t>{5, 120, 150, 240}));
}

TEST(AssetPoller, ALateTickIsTakenAtOnceAndTheMissedOnesDropped) {
  ManualClock clock;
  std::vector<std::int64_t> at;
  const auto start = clock.Now();
  const AssetDescriptor d = descriptor("A", "");
  auto handler = std::make_shared<installer::ProcessAppHandler>();
  handler->Desc = d;
  handler->DetectFn = [&] {
    at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count());
    return installer::DetectedProgram{};
  };
  AssetStatusSource source({d}, {{"A", handler}}, nullptr, std::make_shared<installer::ReleaseCache>());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread poller([&, ctx = ctx] { installer::PollAssetStatus(ctx, nullptr, {.clock = &clock, .source = &source}); });
  clock.Advance(5s);   // tick at 5
  clock.Advance(17s);  // late: now 22; ticks of 10, 15, 20 missed: one taken at once
  clock.Advance(3s);   // 25: on schedule again
  clock.WaitSleeping();
  cancel();
  poller.join();
  EXPECT_EQ(at, (std::vector<std::int64_t>{5, 22, 25}));
}

TEST(AssetPoller, EndsWhenItsContextEnds) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> done{false};
  std::thread poller([&, ctx = ctx] {
    installer::PollAssetStatus(ctx, nullptr, {.interval = std::chrono::milliseconds(3'600'000)});
    done = true;
  });
  cancel();
  poller.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace halvex
