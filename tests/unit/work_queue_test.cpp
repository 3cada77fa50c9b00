// The window thread's work queue without any window: the owner thread is the test's thread (or
// one it starts), and the wake-up is a condition variable.
#include "platform/work_queue.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/guarded.h"

namespace halvex::platform {
namespace {

using namespace std::chrono_literals;

// The owner's side of the wake-up: counts wakes and lets the owner sleep until the next one.
class Doorbell {
 public:
  Status ring() {
    {
      std::lock_guard lock(mu_);
      ++rings_;
    }
    cv_.notify_all();
    return {};
  }
  // Waits for a ring not yet answered; false after `limit` without one.
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const bool rang = cv_.wait_for(lock, limit, [&] { return rings_ > answered_; });
    answered_ = rings_;
    return rang;
  }
  int rings() {
    std::lock_guard lock(mu_);
    return rings_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int rings_ = 0;
  int answered_ = 0;
};

// A reusable meeting point for a fixed number of threads (std::barrier's wait is not reliable
// with this toolchain's threads, so a mutex and a condition variable do it).
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : parties_(parties) {}
  void arriveAndWait() {
    std::unique_lock lock(mu_);
    const long generation = generation_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++generation_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int parties_;
  int arrived_ = 0;
  long generation_ = 0;
};

// Counts how many copies of a task payload exist, so a test can see it freed.
struct Payload {
  explicit Payload(std::atomic<int>& live) : live(&live) { ++live; }
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;
  ~Payload() { --*live; }
  std::atomic<int>* live;
};

// Ends the test process when a stress test overruns its time bound: a hang is a failure too,
// and it must not hold the whole suite until ctest's own timeout.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
        std::fprintf(stderr, "watchdog: stress test exceeded its time bound\n");
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 99);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(WorkQueue, RunsTasksOfEachProducerInTheOrderPosted) {
  Doorbell bell;
  WorkQueue queue([&] { return bell.ring(); });
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  std::vector<std::vector<int>> seen(kProducers);  // touched on the owner thread only

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(queue.Post([&seen, p, i] { seen[p].push_back(i); }));
      }
    });
  }
  std::size_t ran = 0;
  while (ran < kProducers * kPerProducer && bell.waitFor(5s)) ran += queue.RunPending();
  for (auto& t : producers) t.join();
  ran += queue.RunPending();

  EXPECT_EQ(ran, static_cast<std::size_t>(kProducers * kPerProducer));
  EXPECT_EQ(bell.rings(), kProducers * kPerProducer) << "one wake-up per accepted task";
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kPerProducer));
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
}

TEST(WorkQueue, ShutdownDropsPendingWorkAndReleasesAWaiter) {
  Doorbell bell;
  WorkQueue queue([&] { return bell.ring(); });
  std::atomic<int> live = 0;
  std::atomic<bool> ran = false;
  ASSERT_TRUE(queue.Post([p = std::make_unique<Payload>(live), &ran] { ran = true; }));

  Status waited;
  std::thread waiter([&] { waited = queue.PostAndWait([p = std::make_unique<Payload>(live), &ran] { ran = true; }); });
  while (queue.PendingCount() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(live.load(), 2);

  queue.Shutdown();
  waiter.join();  // released: the owner never ran anything
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(Error::Kind::Cancelled)) << waited.error().Message();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(live.load(), 0) << "dropped tasks are freed";
  EXPECT_EQ(queue.RunPending(), 0u);
}

TEST(WorkQueue, RefusesAndFreesWorkPostedAfterShutdownOrWhenTheWakeFails) {
  std::atomic<int> live = 0;
  {
    Doorbell bell;
    WorkQueue queue([&] { return bell.ring(); });
    queue.Shutdown();
    queue.Shutdown();  // a second call is harmless
    auto st = queue.Post([p = std::make_unique<Payload>(live)] {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "work queue is shut down");
    EXPECT_EQ(live.load(), 0);
    EXPECT_FALSE(queue.PostAndWait([p = std::make_unique<Payload>(live)] {}));
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(bell.rings(), 0) << "a refused post wakes nobody";
  }
  {
    // The window is gone: its message cannot be posted, so nobody would ever run the task.
    WorkQueue queue([] { return Status(Fail("post message 32772: Invalid window handle.")); });
    auto st = queue.Post([p = std::make_unique<Payload>(live)] {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "wake window thread: post message 32772: Invalid window handle.");
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(queue.PendingCount(), 0u);
  }
}

std::vector<std::string> g_faults;
void recordFault(std::string_view where, std::string_view what) noexcept {
  g_faults.push_back(std::string(where) + " | " + std::string(what));
}

TEST(WorkQueue, ATaskThatThrowsIsReportedAndTheNextOneRuns) {
  g_faults.clear();
  FaultReporter previous = SetFaultReporter(&recordFault);
  Doorbell bell;
  WorkQueue queue([&] { return bell.ring(); });
  bool second = false;
  ASSERT_TRUE(queue.Post([] { throw std::runtime_error("page gone"); }));
  ASSERT_TRUE(queue.Post([&] { second = true; }));
  EXPECT_EQ(queue.RunPending(), 2u);
  SetFaultReporter(previous);
  EXPECT_TRUE(second);
  ASSERT_EQ(g_faults.size(), 1u);
  EXPECT_EQ(g_faults[0], "window thread work | unhandled exception: page gone");
}

TEST(WorkQueue, PostAndWaitReturnsOnceTheOwnerRanTheTask) {
  Doorbell bell;
  std::unique_ptr<WorkQueue> queue;
  std::atomic<bool> stop = false;
  std::atomic<bool> ready = false;
  // The owner is a thread of its own here, the way a window thread is.
  std::thread owner([&] {
    queue = std::make_unique<WorkQueue>([&] { return bell.ring(); });
    ready = true;
    while (!stop) {
      if (bell.waitFor(20ms)) queue->RunPending();
    }
    queue->Shutdown();
  });
  while (!ready) std::this_thread::sleep_for(1ms);

  std::thread::id ranOn;
  ASSERT_TRUE(queue->PostAndWait([&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, owner.get_id());
  auto failed = queue->PostAndWait([] { throw std::runtime_error("boom"); });
  EXPECT_FALSE(failed) << "a task that threw did not complete";
  stop = true;
  owner.join();
}

TEST(WorkQueue, PostAndWaitOnTheOwnerThreadRunsAtOnce) {
  Doorbell bell;
  WorkQueue queue([&] { return bell.ring(); });
  int value = 0;
  ASSERT_TRUE(queue.PostAndWait([&] { value = 7; }));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(bell.rings(), 0);
}

// Producers post and wait while the owner runs and, at a random moment, shuts the queue down.
// Whatever happens, every waiter returns, every task runs at most once and every payload is freed.
// The producer threads live through all rounds; each round has a fresh queue.
TEST(WorkQueue, StressOfPostWaitRunAndShutdown) {
  Watchdog watchdog(120s);
  constexpr int kRounds = 2000;
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 12;
  std::mt19937 random(12345);
  std::atomic<int> live = 0;
  std::atomic<int> ran = 0;
  std::atomic<int> refused = 0;
  std::atomic<int> producersDone = 0;
  std::atomic<WorkQueue*> current = nullptr;
  Rendezvous roundStart(kProducers + 1);
  Rendezvous roundEnd(kProducers + 1);

  Doorbell bell;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int round = 0; round < kRounds; ++round) {
        roundStart.arriveAndWait();
        WorkQueue& queue = *current.load();
        for (int i = 0; i < kPerProducer; ++i) {
          auto task = [payload = std::make_unique<Payload>(live), &ran] { ++ran; };
          const bool wait = i == 2 * p + 1;  // one wait per producer and round, at staggered places
          const Status st = wait ? queue.PostAndWait(std::move(task)) : queue.Post(std::move(task));
          if (!st) ++refused;
        }
        ++producersDone;
        bell.ring();  // the owner also waits for this
        roundEnd.arriveAndWait();
      }
    });
  }

  int totalRan = 0;
  int totalRefused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    WorkQueue queue([&] { return bell.ring(); });
    ran = 0;
    refused = 0;
    producersDone = 0;
    current = &queue;
    const int shutdownAfter = static_cast<int>(random() % (kProducers * kPerProducer + 10));
    int ranHere = 0;
    roundStart.arriveAndWait();
    while (producersDone < kProducers) {
      bell.waitFor(1s);
      ranHere += static_cast<int>(queue.RunPending());
      if (ranHere >= shutdownAfter && !queue.IsShutDown()) queue.Shutdown();
    }
    roundEnd.arriveAndWait();
    ranHere += static_cast<int>(queue.RunPending());
    queue.Shutdown();
    // EXPECT, not ASSERT: the producers wait at the barriers for every round.
    EXPECT_EQ(ran.load(), ranHere);
    EXPECT_LE(ran.load() + refused.load(), kProducers * kPerProducer);
    EXPECT_EQ(live.load(), 0) << "round " << round << ": every payload freed";
    totalRan += ran;
    totalRefused += refused;
  }
  for (auto& t : producers) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(totalRan, 0);
  EXPECT_GT(totalRefused, 0);
  std::printf("%d rounds in %lld ms\n", kRounds,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(ThreadAffinity, KnowsItsOwnerThread) {
  ThreadAffinity here;
  EXPECT_TRUE(here.OnOwnerThread());
  EXPECT_EQ(here.OwnerId(), GetCurrentThreadId());
  bool elsewhere = true;
  std::thread([&] { elsewhere = here.OnOwnerThread(); }).join();
  EXPECT_FALSE(elsewhere);
}

#if HALVEX_THREAD_CHECKS
TEST(ThreadAffinityDeathTest, DebugBuildsStopWorkRunOffTheWindowThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WorkQueue queue([] { return Status(); });
  EXPECT_DEATH(std::thread([&] { queue.RunPending(); }).join(), "WorkQueue::RunPending called on thread");
}
#endif

}  // namespace
}  // namespace halvex::platform
