#include "logging/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace halvex::logging {
namespace {

using namespace std::chrono_literals;

void pushNumbered(Ring& ring, int n) {
  ring.push(std::chrono::system_clock::now(), 0, std::to_string(n), {{"n", std::to_string(n)}});
}

std::vector<std::string> drain(EntryQueue& q) {
  std::vector<std::string> out;
  while (auto e = q.TryPop()) out.push_back(e->Message);
  return out;
}

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(Ring, FillsInOrderThenOverwritesTheOldest) {
  struct Case {
    int pushes;
    int head;
    int count;
    int oldest;
  };
  const Case cases[] = {
      {0, 0, 0, -1},
      {5, 0, 5, 0},
      {2000, 0, 2000, 0},
      {2001, 1, 2000, 1},
      {4003, 3, 2000, 2003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pushes);
    Ring ring;
    for (int i = 0; i < c.pushes; ++i) pushNumbered(ring, i);
    EXPECT_EQ(ring.Head(), c.head);
    EXPECT_EQ(ring.Count(), c.count);
    const auto held = ring.Held();
    ASSERT_EQ(static_cast<int>(held.size()), c.count);
    if (c.count > 0) {
      EXPECT_EQ(held.front().Message, std::to_string(c.oldest));
      EXPECT_EQ(held.back().Message, std::to_string(c.pushes - 1));
      EXPECT_EQ(held.back().Attrs.at("n"), std::to_string(c.pushes - 1));
    }
  }
}

TEST(Ring, NewSubscriberGetsNoHistory) {
  Ring ring;
  for (int i = 0; i < 10; ++i) pushNumbered(ring, i);
  auto sub = ring.Subscribe();
  EXPECT_FALSE(sub.Queue->TryPop());
  pushNumbered(ring, 10);
  EXPECT_EQ(drain(*sub.Queue), std::vector<std::string>{"10"});
}

TEST(Ring, StalledSubscriberKeepsFirst256AndNeverDelaysOthers) {
  Ring ring;
  auto stalled = ring.Subscribe();
  auto reader = ring.Subscribe();
  constexpr int kPushes = 1000;
  // A push that waited for the stalled queue would never finish; the bound is only a deadlock
  // guard, not a speed expectation.
  auto pushing = std::async(std::launch::async, [&] {
    std::vector<std::string> readerGot;
    for (int i = 0; i < kPushes; ++i) {
      pushNumbered(ring, i);
      for (auto& m : drain(*reader.Queue)) readerGot.push_back(m);
    }
    return readerGot;
  });
  ASSERT_EQ(pushing.wait_for(60s), std::future_status::ready) << "a log call waited for a subscriber";
  EXPECT_EQ(pushing.get(), numbers(0, kPushes));
  EXPECT_EQ(stalled.Queue->Size(), Ring::kSubscriberQueueCapacity);
  EXPECT_EQ(drain(*stalled.Queue), numbers(0, 256));
  // Room again: the stalled subscriber receives new entries once it reads.
  pushNumbered(ring, kPushes);
  EXPECT_EQ(drain(*stalled.Queue), std::vector<std::string>{std::to_string(kPushes)});
}

TEST(Ring, UnsubscribeEndsTheReaderAndStopsDelivery) {
  Ring ring;
  auto first = ring.Subscribe();
  auto second = ring.Subscribe();
  auto third = ring.Subscribe();
  pushNumbered(ring, 1);
  second.Unsubscribe();
  second.Unsubscribe();  // a second call is harmless
  pushNumbered(ring, 2);

  // The reading loop gets what was queued before the unsubscribe, then ends.
  EXPECT_EQ(second.Queue->Pop()->Message, "1");
  EXPECT_FALSE(second.Queue->Pop());
  auto timed = second.Queue->PopFor(10ms);
  EXPECT_TRUE(timed.closed);
  // The others keep receiving, in order.
  EXPECT_EQ(drain(*first.Queue), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(drain(*third.Queue), (std::vector<std::string>{"1", "2"}));
}

TEST(Ring, UnsubscribeDuringConcurrentPushesIsHarmless) {
  Ring ring;
  auto steady = ring.Subscribe();
  std::atomic<bool> stop = false;
  constexpr int kWriters = 4;
  std::vector<std::thread> writers;
  std::atomic<int> pushed = 0;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      while (!stop) {
        pushNumbered(ring, w);
        ++pushed;
      }
    });
  }
  // Subscribers come and go while the writers push; a delivery that races with the unsubscribe
  // must be dropped, never land in a closed queue or fail.
  std::vector<Subscription> gone;
  for (int i = 0; i < 200; ++i) {
    auto sub = ring.Subscribe();
    while (steady.Queue->TryPop()) {
    }
    std::this_thread::yield();
    sub.Unsubscribe();
    gone.push_back(std::move(sub));
  }
  std::vector<std::size_t> sizesAfterUnsubscribe;
  for (auto& s : gone) sizesAfterUnsubscribe.push_back(s.Queue->Size());
  // Let the writers run on past every unsubscribe before stopping them.
  const int mark = pushed.load();
  while (pushed.load() < mark + 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : writers) t.join();

  for (std::size_t i = 0; i < gone.size(); ++i) {
    EXPECT_TRUE(gone[i].Queue->Closed());
    EXPECT_EQ(gone[i].Queue->Size(), sizesAfterUnsubscribe[i]) << "entry delivered after unsubscribe";
  }
  EXPECT_FALSE(steady.Queue->Closed());
  drain(*steady.Queue);
  pushNumbered(ring, 99);
  EXPECT_EQ(drain(*steady.Queue), std::vector<std::string>{"99"});
}

}  // namespace
}  // namespace halvex::logging
