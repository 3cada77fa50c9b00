#include "platform/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace halvex
