// The log forwarder between the log ring and one window's page: its delay, the DEBUG filter per
// window, the event's time form, and stopping while records keep coming.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/log_forwarder.h"
#include "logging/ring.h"

namespace halvex {
namespace {

using namespace std::chrono_literals;

struct Pushed {
  std::string time, level, msg;
};

class Sink {
 public:
  app::LogForwarder::Sink fn() {
    return [this](std::string_view t, std::string_view l, std::string_view m) {
      std::lock_guard lock(mu_);
      got_.push_back({std::string(t), std::string(l), std::string(m)});
    };
  }
  std::vector<Pushed> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool waitFor(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (got().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<Pushed> got_;
};

void push(logging::Ring& ring, int level, std::string msg) {
  ring.push(std::chrono::system_clock::now(), level, std::move(msg), {{"secretless", "attr"}});
}

TEST(LogForwarder, SubscribesAfterItsDelayAndSkipsDebugUnlessTheWindowShowsEveryLevel) {
  logging::Ring ring;
  Sink installer, installWindow;
  app::LogForwarder a(ring, installer.fn(), 200ms, /*showDebug=*/false);
  app::LogForwarder b(ring, installWindow.fn(), 200ms, /*showDebug=*/true);
  push(ring, 0, "before the delay");  // not subscribed yet: never sent
  std::this_thread::sleep_for(600ms);
  push(ring, -4, "debug detail");
  push(ring, 0, "info line");
  push(ring, 4, "warn line");
  push(ring, 8, "error line");
  ASSERT_TRUE(installer.waitFor(3));
  ASSERT_TRUE(installWindow.waitFor(4));
  a.Stop();
  b.Stop();
  std::vector<std::string> levels, msgs;
  for (const auto& p : installer.got()) {
    levels.push_back(p.level);
    msgs.push_back(p.msg);
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "WARN", "ERROR"}));
  EXPECT_EQ(msgs, (std::vector<std::string>{"info line", "warn line", "error line"}));
  ASSERT_EQ(installWindow.got().size(), 4u);
  EXPECT_EQ(installWindow.got()[0].level, "DEBUG");
  EXPECT_EQ(installWindow.got()[0].msg, "debug detail");
}

TEST(LogForwarder, TimeIsRfc3339WithWholeSecondsAndTheLocalOffset) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) + 123456789ns;
  const std::string s = app::LogForwarder::EventTime(t);
  // "2026-01-01T01:00:00+01:00" in a zone one hour east; only the shape is fixed here.
  ASSERT_EQ(s.size(), 25u) << s;
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s[19] == '+' || s[19] == '-' || s[19] == 'Z', true) << s;
  EXPECT_EQ(s.find('.'), std::string::npos) << s;
  EXPECT_TRUE(app::LogForwarder::Shows(0, false));
  EXPECT_FALSE(app::LogForwarder::Shows(-4, false));
  EXPECT_TRUE(app::LogForwarder::Shows(-4, true));
}

TEST(LogForwarder, StopsPromptlyWhileRecordsKeepComingAndBeforeItsDelay) {
  logging::Ring ring;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) push(ring, 0, "busy");
  });
  for (int round = 0; round < 200; ++round) {
    Sink sink;
    app::LogForwarder f(ring, sink.fn(), std::chrono::milliseconds(round % 2), false);
    if (round % 3 == 0) std::this_thread::sleep_for(1ms);
    f.Stop();
    f.Stop();  // a second stop does nothing
  }
  // Stopping long before the delay ends does not wait for it.
  const auto start = std::chrono::steady_clock::now();
  {
    Sink sink;
    app::LogForwarder f(ring, sink.fn(), 1h, false);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace halvex
