// One Agent operation at a time: the machine-wide lock every Agent operation holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "installer/operation.h"
#include "platform/machine_lock.h"
#include "platform/paths.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AgentOperationLock : public ::testing::Test {
 protected:
  void TearDown() override { SetAgentOperationLockWait(0ms); }
};

TEST_F(AgentOperationLock, ASecondOperationWaitsAWhileThenFailsHavingChangedNothing) {
  test::TempDir dir("op-lock");
  auto held = platform::MachineLock::Acquire(Context::Background(), kAgentOperationLockName, 0ms);
  ASSERT_TRUE(held) << held.error().Message();
  SetAgentOperationLockWait(400ms);

  Options opts;
  opts.InstallDir = dir.file("Agent");
  const auto began = Clock::now();
  const Context bg = Context::Background();
  const std::vector<std::function<Operation()>> operations = {
      [&] { return installer::Run(bg, opts); },
      [&] { return RunRepair(bg, opts); },
      [&] { return RunModify(bg, opts); },
      [&] { return RunUninstall(bg, opts.InstallDir); },
      [&] { return RunAgentReconfigure(bg, opts.InstallDir); },
  };
  for (const auto& start : operations) {
    Operation op = start();
    int events = 0;
    while (op.progress->Pop()) ++events;
    Status st = op.AwaitResult();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "another Halvex Agent operation is running");
    EXPECT_EQ(events, 0) << "nothing was started";
  }
  const auto elapsed = Clock::now() - began;
  EXPECT_GE(elapsed, 5 * 400ms);
  EXPECT_LT(elapsed, 5 * 4s);
  EXPECT_FALSE(platform::DirectoryExists(opts.InstallDir));
}

TEST_F(AgentOperationLock, AWaitingOperationEndsWithItsContext) {
  auto held = platform::MachineLock::Acquire(Context::Background(), kAgentOperationLockName, 0ms);
  ASSERT_TRUE(held);
  SetAgentOperationLockWait(30s);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  bool ran = false;
  auto op = StartAgentFlow(ctx, [&ran](const Context&, ProgressQueue&) -> Status {
    ran = true;
    return {};
  });
  Status st = op.AwaitResult();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Error::Kind::DeadlineExceeded)) << st.error().Message();
  EXPECT_FALSE(ran);
}

TEST_F(AgentOperationLock, TheLockIsFreeAgainWhenTheFlowEnds) {
  SetAgentOperationLockWait(200ms);
  for (int i = 0; i < 3; ++i) {
    auto op = StartAgentFlow(Context::Background(), [](const Context&, ProgressQueue&) -> Status { return {}; });
    EXPECT_TRUE(op.AwaitResult());
  }
  // A failing flow releases it too.
  auto failing = StartAgentFlow(Context::Background(), [](const Context&, ProgressQueue&) -> Status {
    throw std::runtime_error("boom");
  });
  EXPECT_FALSE(failing.AwaitResult());
  failing.Join();
  auto after = platform::MachineLock::Acquire(Context::Background(), kAgentOperationLockName, 0ms);
  EXPECT_TRUE(after) << "released by the worker that held it";
}

TEST_F(AgentOperationLock, ConcurrentOperationsNeverOverlap) {
  SetAgentOperationLockWait(60s);
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto op = StartAgentFlow(Context::Background(), [&](const Context&, ProgressQueue&) -> Status {
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          std::this_thread::yield();
          inside.fetch_sub(1);
          return {};
        });
        if (op.AwaitResult()) done.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(done.load(), kThreads * kRounds);
  EXPECT_LT(Clock::now() - start, 120s);
}

}  // namespace
}  // namespace halvex::installer
