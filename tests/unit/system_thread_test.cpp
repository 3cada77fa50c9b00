// System threads: every started thread runs its work once and releases what the work captured,
// also when thousands are started from several threads at once and each uses the standard
// library's locks (the HTTP client starts one per request this way); a joined thread has
// finished and released its work when Join returns.
#include "platform/system_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/guarded.h"
#include "support/busy_timer.h"

namespace halvex::platform {
namespace {

using namespace std::chrono_literals;

// Counts how many captured payloads were destroyed.
struct Payload {
  explicit Payload(std::atomic<int>* counter) : released(counter) {}
  ~Payload() { ++*released; }
  std::atomic<int>* released;
};

TEST(SystemThreadStress, ThousandsStartedAtOnceAllRunAndReleaseTheirWork) {
  constexpr int kStarters = 4;
  constexpr int kPerStarter = 1500;
  constexpr int kTotal = kStarters * kPerStarter;
  std::atomic<int> ran = 0, released = 0, startFailures = 0;
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;  // under mu: each thread reports through a lock and a condition variable

  const bool done = test::FinishesMakingProgress(ran, 30s, 240s, [&] {
    std::vector<std::thread> starters;
    for (int s = 0; s < kStarters; ++s) {
      starters.emplace_back([&] {
        for (int i = 0; i < kPerStarter; ++i) {
          auto payload = std::make_shared<Payload>(&released);
          auto started = StartDetachedThread("stress", [&, payload] {
            ++ran;
            std::lock_guard lock(mu);
            ++finished;
            cv.notify_all();
          });
          if (!started) ++startFailures;
        }
      });
    }
    for (auto& t : starters) t.join();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished == kTotal - startFailures.load(); });
  });
  ASSERT_TRUE(done) << "threads never ran: " << ran.load() << " of " << kTotal;
  EXPECT_EQ(startFailures.load(), 0);
  EXPECT_EQ(ran.load(), kTotal);
  // Each thread drops its captures right after its work returns.
  const bool allReleased = test::FinishesWithin(10s, [&] {
    while (released.load() < kTotal) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(allReleased) << released.load() << " of " << kTotal << " payloads released";
}

std::mutex faultMu;
std::string lastFault;

void recordFault(std::string_view where, std::string_view what) noexcept {
  std::lock_guard lock(faultMu);
  lastFault = std::string(where) + ": " + std::string(what);
}

TEST(SystemThread, WorkThatThrowsIsReportedAndItsCapturesAreReleased) {
  const FaultReporter before = SetFaultReporter(recordFault);
  std::atomic<int> released = 0;
  auto payload = std::make_shared<Payload>(&released);
  ASSERT_TRUE(StartDetachedThread("thrower", [payload] { throw std::runtime_error("boom"); }));
  payload.reset();
  const bool reported = test::FinishesWithin(10s, [&] {
    while (released.load() == 0) std::this_thread::sleep_for(1ms);
  });
  SetFaultReporter(before);
  ASSERT_TRUE(reported);
  std::lock_guard lock(faultMu);
  EXPECT_EQ(lastFault, "thrower: unhandled exception: boom");
}

TEST(SystemThread, JoinReturnsOnceTheWorkHasRunAndReleasedItsCaptures) {
  std::atomic<int> released = 0;
  std::atomic<bool> ran = false;
  auto payload = std::make_shared<Payload>(&released);
  auto thread = SystemThread::Start("joined", [payload, &ran] {
    std::this_thread::sleep_for(50ms);
    ran = true;
  });
  ASSERT_TRUE(thread) << thread.error().Message();
  payload.reset();
  EXPECT_TRUE(thread->Joinable());
  thread->Join();
  EXPECT_FALSE(thread->Joinable());
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(released.load(), 1);
  thread->Join();  // a second join does nothing
}

TEST(SystemThread, JoinFromTheThreadItselfDoesNotWait) {
  // Owned by the test and the thread alike, so the gates outlive whichever lets go last.
  struct Shared {
    test::Gate started, joined;
    SystemThread self;
  };
  auto shared = std::make_shared<Shared>();
  auto thread = SystemThread::Start("self-join", [shared] {
    shared->started.waitOpen();
    shared->self.Join();
    shared->joined.open();
  });
  ASSERT_TRUE(thread) << thread.error().Message();
  shared->self = std::move(*thread);
  shared->started.open();
  EXPECT_TRUE(shared->joined.waitOpen(10s));
}

}  // namespace
}  // namespace halvex::platform
