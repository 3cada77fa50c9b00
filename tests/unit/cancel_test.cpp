#include "platform/cancel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "support/busy_timer.h"

namespace halvex {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsContextAndItsChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  std::atomic<int> calls = 0;
  auto reg = child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err());

  cancel();
  cancel();  // a second call is harmless
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(child.Err()->Is(Error::Kind::Cancelled));
}

TEST(Context, DeadlineWakesWaitersAndRunsCallbacks) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired = false;
  auto reg = ctx.OnDone([&] { fired = true; });
  const auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  // The timer thread fires the callback; give it a moment if the waiter woke first.
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ChildDeadlineNeverOutlivesParent) {
  auto [parent, cancelParent] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  child.Wait();
  EXPECT_TRUE(child.Err()->Is(Error::Kind::DeadlineExceeded));
}

TEST(Context, WaitForReturnsFalseWhenTimeRunsOutFirst) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(20ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

TEST(Context, RemovedRegistrationIsNotCalledAndLateRegistrationRunsAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool early = false;
  {
    auto reg = ctx.OnDone([&] { early = true; });
  }
  cancel();
  EXPECT_FALSE(early);
  bool late = false;
  auto reg = ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late);
  EXPECT_FALSE(Context::Background().Done());
}


using test::BusyTimer;
using test::Gate;

TEST(Context, AskingAfterTheDeadlineRunsNoCallbackOnTheAskingThread) {
  BusyTimer busy;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1ms);
  std::atomic<bool> ranHere = false;
  std::atomic<bool> ran = false;
  const auto self = std::this_thread::get_id();
  auto reg = ctx.OnDone([&] {
    if (std::this_thread::get_id() == self) ranHere = true;
    ran = true;
  });
  std::this_thread::sleep_for(20ms);
  // The deadline has passed while the timer thread is busy: the context reads as ended...
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(Error::Kind::DeadlineExceeded));
  EXPECT_TRUE(ctx.WaitFor(1ms));
  // ...but asking ran nobody's callback here.
  EXPECT_FALSE(ranHere);
  busy.release.open();
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ranHere);
}

// The shape of a waiter that checks the context under a lock its wake-up callback takes.
TEST(Context, WaiterCheckingDoneUnderItsLockDoesNotDeadlockWithItsWakeCallback) {
  BusyTimer busy;
  const bool finished = test::FinishesWithin(10s, [] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2ms);
    auto mu = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto wake = ctx.OnDone([mu, cv] {
      std::lock_guard lock(*mu);
      cv->notify_all();
    });
    std::unique_lock lock(*mu);
    cv->wait_until(lock, *ctx.Deadline(), [&] { return ctx.Done(); });
    EXPECT_TRUE(ctx.Done());
  });
  EXPECT_TRUE(finished) << "the waiter deadlocked with its own wake-up callback";
}

TEST(Context, ResetOfAQueuedCallbackWaitsForItOrCancelsIt) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Gate firstRunning, releaseFirst;
  auto first = ctx.OnDone([&] {
    firstRunning.open();
    releaseFirst.waitOpen();
  });
  std::atomic<bool> resetReturned = false;
  std::atomic<bool> ranAfterReset = false;
  auto second = ctx.OnDone([&] {
    if (resetReturned) ranAfterReset = true;
  });
  std::thread canceller([c = cancel] { c(); });
  ASSERT_TRUE(firstRunning.waitOpen());
  // The second callback is queued behind the first one on the cancelling thread.
  second.reset();
  resetReturned = true;
  releaseFirst.open();
  canceller.join();
  first.reset();
  EXPECT_FALSE(ranAfterReset) << "a callback ran after its registration was reset";
}

TEST(Context, ResetFromInsideCallbacksDoesNotDeadlock) {
  // Its own registration, and a later one of the same context (which then never runs).
  const bool finished = test::FinishesWithin(10s, [] {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    CancelRegistration self, later;
    bool laterRan = false;
    self = ctx.OnDone([&] {
      self.reset();
      later.reset();
    });
    later = ctx.OnDone([&] { laterRan = true; });
    cancel();
    EXPECT_FALSE(laterRan);
  });
  EXPECT_TRUE(finished) << "reset from inside a callback deadlocked";
}

TEST(Context, ResetWhileTheCallbackRunsElsewhereWaitsForIt) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Gate running;
  std::atomic<bool> finished = false;
  auto reg = ctx.OnDone([&] {
    running.open();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  ASSERT_TRUE(running.waitOpen());
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

// Callbacks capture locals by reference (the hidden-process kill does); once every
// registration is reset the locals go, and no callback may touch them afterwards.
// Busy for a while without giving up the processor, so both sides of a race keep running.
void spinFor(std::chrono::microseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(ContextStress, ResetRacingCancelNeverLetsACallbackOutliveItsRegistration) {
  constexpr int kRounds = 5000;
  std::atomic<int> round{-1};
  std::atomic<int> cancelled{-1};
  std::vector<CancelFunc> cancels(kRounds);
  std::mutex mu;
  auto waitFor = [](const std::atomic<int>& value, int atLeast) {
    for (int i = 0; value.load() < atLeast; ++i) {
      if (i > 2000) std::this_thread::yield();
    }
  };
  std::thread canceller([&] {
    for (int r = 0; r < kRounds; ++r) {
      waitFor(round, r);
      std::unique_lock lock(mu);
      CancelFunc c = std::exchange(cancels[r], CancelFunc());
      lock.unlock();
      c();
      cancelled = r;
    }
  });
  std::atomic<int> violations = 0;
  std::mt19937 rng(7);
  const auto started = std::chrono::steady_clock::now();
  for (int r = 0; r < kRounds; ++r) {
    struct Local {
      std::atomic<bool> alive = true;
      std::atomic<int> othersRunning = 0;
    };
    auto local = std::make_unique<Local>();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Another owner's callback, registered first, takes a while on the cancelling thread...
    auto other = ctx.OnDone([&l = *local] {
      l.othersRunning = 1;
      spinFor(std::chrono::microseconds(40));
    });
    // ...while this owner's callbacks (which check their locals on entry and on leaving) wait
    // their turn, and this owner resets them and lets their locals go.
    std::vector<CancelRegistration> mine;
    for (int i = 0; i < 3; ++i) {
      mine.push_back(ctx.OnDone([&l = *local, &violations] {
        if (!l.alive) ++violations;
        spinFor(std::chrono::microseconds(5));
        if (!l.alive) ++violations;
      }));
    }
    {
      std::lock_guard lock(mu);
      cancels[r] = cancel;
    }
    round = r;
    // Mostly the resets start once the cancelling thread has begun running callbacks (on a busy
    // machine the two threads would otherwise rarely overlap), at a random moment of that run.
    if (r % 4 != 0) waitFor(local->othersRunning, 1);
    spinFor(std::chrono::microseconds(rng() % 60));
    std::shuffle(mine.begin(), mine.end(), rng);
    for (auto& reg : mine) reg.reset();
    local->alive = false;
    // Keep the memory until the canceller is past this round, so a late callback is seen
    // (as a violation) instead of crashing the test.
    waitFor(cancelled, r);
    other.reset();
    if (std::chrono::steady_clock::now() - started > 120s) {
      ADD_FAILURE() << "stress stopped after " << r << " rounds: too slow";
      round = kRounds;
      break;
    }
  }
  canceller.join();
  EXPECT_EQ(violations.load(), 0) << "callbacks ran after their registration was reset";
}

}  // namespace
}  // namespace halvex
