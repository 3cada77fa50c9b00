// The HTTP client against the local mirror: body reads of every size, cancellation, and
// stress runs of requests whose contexts end at every stage of the exchange.
#include "platform/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/busy_timer.h"
#include "support/mirror.h"

namespace halvex::platform::http {
namespace {

using namespace std::chrono_literals;
using test::MirrorEndpoints;
using Clock = std::chrono::steady_clock;

Client client() {
  auto c = Client::Create({.userAgent = "HalvexToolbox/1.0", .useSystemProxy = false});
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

std::string apiUrl() { return MirrorEndpoints::Base("global") + "v1/zelvo/windows/x64"; }

// Byte `at` of the mirror's large file: 32-bit little-endian words (i * 2654435761) >>> 0 as
// JavaScript computes them (in doubles, so the product is rounded before the modulo).
unsigned char largeByte(std::uint64_t at) {
  const std::uint64_t word = at & ~std::uint64_t{3};
  const double product = static_cast<double>(word) * 2654435761.0;
  const auto value = static_cast<std::uint32_t>(std::fmod(product, 4294967296.0));
  return static_cast<unsigned char>(value >> (8 * (at & 3)));
}

TEST(HttpClient, BodyReadsOfEverySizeGiveTheBytesInOrder) {
  auto c = client();
  auto resp = c.Get(Context::Background(), MirrorEndpoints::Base("global") + "files/large");
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(resp->StatusCode(), 200);
  ASSERT_TRUE(resp->ContentLength());
  const std::int64_t total = *resp->ContentLength();
  EXPECT_EQ(resp->Header("content-type"), "application/octet-stream");
  const size_t sizes[] = {1, 7, 4096, 65536, 100003, 3 << 20, 1 << 20};
  std::vector<char> buffer(3 << 20);
  std::int64_t at = 0;
  std::int64_t mismatches = 0;
  for (size_t i = 0;; ++i) {
    auto n = resp->Read(std::span<char>(buffer.data(), sizes[i % std::size(sizes)]));
    ASSERT_TRUE(n) << n.error().Message() << " after " << at << " bytes";
    if (*n == 0) break;
    for (size_t k = 0; k < *n; k += 509) {  // a sample of every chunk, its last byte included
      if (static_cast<unsigned char>(buffer[k]) != largeByte(at + k)) ++mismatches;
    }
    if (static_cast<unsigned char>(buffer[*n - 1]) != largeByte(at + *n - 1)) ++mismatches;
    at += static_cast<std::int64_t>(*n);
  }
  EXPECT_EQ(at, total);
  EXPECT_EQ(mismatches, 0);
  auto again = resp->Read(std::span<char>(buffer.data(), 10));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(HttpClient, TruncatedBodyAndCancelledReadsFail) {
  auto c = client();
  {
    auto resp = c.Get(Context::Background(), MirrorEndpoints::Base("global", "drop") + "files/large");
    ASSERT_TRUE(resp) << resp.error().Message();
    auto body = resp->ReadAll(128u << 20);
    ASSERT_FALSE(body);
  }
  // A stalled body: the caller gets its context's error at once, although the read on the
  // request's thread stays blocked.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto resp = c.Get(ctx, MirrorEndpoints::Base("global", "stall") + "files/large");
  ASSERT_TRUE(resp) << resp.error().Message();
  std::vector<char> buffer(64 * 1024);
  std::int64_t got = 0;
  std::thread canceller;
  Clock::time_point cancelledAt;
  for (;;) {
    auto n = resp->Read(buffer);
    if (!n) {
      EXPECT_EQ(n.error().Message(), "context canceled");
      break;
    }
    ASSERT_NE(*n, 0u);
    got += static_cast<std::int64_t>(*n);
    if (got == 32 << 20 && !canceller.joinable()) {
      canceller = std::thread([&, c = cancel] {
        std::this_thread::sleep_for(200ms);
        cancelledAt = Clock::now();
        c();
      });
    }
  }
  const auto returnedAt = Clock::now();
  canceller.join();
  EXPECT_EQ(got, 32 << 20);
  EXPECT_LT(returnedAt - cancelledAt, 1s);
}

TEST(HttpClient, ContextEndedBeforeTheRequestSendsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto c = client();
  auto resp = c.Get(ctx, apiUrl() + "?never-sent");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "context canceled");
}

// Requests with deadlines of a fraction of a millisecond, while the deadline thread is kept
// busy so that the waiting caller often notices the deadline before the timer does, from more
// threads than the machine has processors so that callers are often preempted at the edge of
// their waits. Every request must come back, and only with success or its deadline.
TEST(HttpClientStress, RequestsWithTinyDeadlinesAllReturn) {
  constexpr int kThreads = 6;
  constexpr int kRequests = 3000;
  test::TimerHog hog;
  auto c = client();
  std::atomic<int> finished = 0;
  std::atomic<int> unexpected = 0;
  std::atomic<int> succeeded = 0;
  std::string firstUnexpected;
  std::mutex mu;
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kRequests / kThreads; ++i) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::microseconds(rng() % 3000));
      auto resp = c.Get(ctx, apiUrl());
      Status st;
      if (resp) {
        auto body = resp->ReadAll(64 * 1024);
        if (!body) st = std::unexpected(body.error());
      } else {
        st = std::unexpected(resp.error());
      }
      if (st) {
        ++succeeded;
      } else if (!st.error().Is(Error::Kind::DeadlineExceeded)) {
        if (unexpected++ == 0) {
          std::lock_guard lock(mu);
          firstUnexpected = st.error().Message();
        }
      }
      ++finished;
    }
  };
  const bool done = test::FinishesMakingProgress(finished, 30s, 240s, [&] {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(worker, t + 1);
    for (auto& t : threads) t.join();
  });
  ASSERT_TRUE(done) << "requests hung: " << finished.load() << " of " << kRequests << " returned";
  EXPECT_EQ(unexpected.load(), 0) << firstUnexpected;
  RecordProperty("succeeded", succeeded.load());
}

// Requests given up at every stage (tiny deadlines) run beside requests that must succeed.
// Had a given-up request's call run later on its closed handle, it would hit whichever live
// request got the same handle value next: its send, its headers or its body. Every request
// starts a thread of its own, so the run also starts some thousands of threads while others
// end: a start that stalls leaves a live request waiting for a thread that never runs.
TEST(HttpClientStress, GivenUpRequestsNeverTouchAnotherRequest) {
  constexpr int kLive = 1500;
  auto c = client();
  std::string want;
  {
    auto resp = c.Get(Context::Background(), apiUrl());
    ASSERT_TRUE(resp) << resp.error().Message();
    auto body = resp->ReadAll(64 * 1024);
    ASSERT_TRUE(body) << body.error().Message();
    want = *body;
  }
  std::atomic<bool> stop = false;
  std::atomic<int> liveDone = 0, liveFailed = 0, givenUp = 0;
  std::string firstFailure;
  std::mutex mu;
  auto churn = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::microseconds(rng() % 4000));
      auto resp = c.Get(ctx, apiUrl());
      if (resp && rng() % 2) (void)resp->ReadAll(64 * 1024);
      ++givenUp;
    }
  };
  auto live = [&] {
    for (int i = 0; i < kLive / 2; ++i) {
      std::string failure;
      auto resp = c.Get(Context::Background(), apiUrl());
      if (!resp) {
        failure = resp.error().Message();
      } else if (resp->StatusCode() != 200) {
        failure = resp->StatusText();
      } else if (auto body = resp->ReadAll(64 * 1024); !body) {
        failure = body.error().Message();
      } else if (*body != want) {
        failure = "body differs: " + body->substr(0, 80);
      }
      if (!failure.empty() && liveFailed++ == 0) {
        std::lock_guard lock(mu);
        firstFailure = failure;
      }
      ++liveDone;
    }
  };
  const bool done = test::FinishesMakingProgress(liveDone, 30s, 240s, [&] {
    std::vector<std::thread> churners;
    for (unsigned t = 0; t < 4; ++t) churners.emplace_back(churn, 11 + t);
    std::thread l1(live), l2(live);
    l1.join();
    l2.join();
    stop = true;
    for (auto& t : churners) t.join();
  });
  ASSERT_TRUE(done) << "requests hung: " << liveDone.load() << " of " << kLive << " live requests returned";
  EXPECT_EQ(liveFailed.load(), 0) << firstFailure;
  EXPECT_GT(givenUp.load(), 0);
}

}  // namespace
}  // namespace halvex::platform::http
