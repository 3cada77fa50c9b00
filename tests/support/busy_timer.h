// Helpers for concurrency tests of the cancellation context: a one-shot gate, a bounded run
// on a thread of its own, and ways to keep the process-wide deadline thread busy so that
// deadlines are noticed by whoever asks before the timer gets to them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/cancel.h"

namespace halvex::test {

class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitOpen(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs fn on a thread of its own and reports whether it finished in time. A thread that did
// not is left behind: it is stuck, which is the failure being reported.
inline bool FinishesWithin(std::chrono::milliseconds limit, std::function<void()> fn) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

// Like FinishesWithin, for a run that counts its steps in `progress`: it fails as soon as no
// step has been made for `stall`, or when the whole run takes longer than `limit`.
inline bool FinishesMakingProgress(const std::atomic<int>& progress, std::chrono::milliseconds stall,
                                   std::chrono::milliseconds limit, std::function<void()> fn) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  const auto start = std::chrono::steady_clock::now();
  auto lastStep = start;
  int last = progress.load();
  while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    const auto now = std::chrono::steady_clock::now();
    if (const int seen = progress.load(); seen != last) {
      last = seen;
      lastStep = now;
    }
    if (now - lastStep > stall || now - start > limit) return false;
  }
  return true;
}

// Holds the deadline thread inside a callback until `release` opens.
struct BusyTimer {
  Gate entered, release;
  std::pair<Context, CancelFunc> ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  CancelRegistration reg = ctx.first.OnDone([this] {
    entered.open();
    release.waitOpen(std::chrono::seconds(30));
  });
  BusyTimer() { EXPECT_TRUE(entered.waitOpen()); }
  ~BusyTimer() {
    release.open();
    reg.reset();
  }
  BusyTimer(const BusyTimer&) = delete;
  BusyTimer& operator=(const BusyTimer&) = delete;
};

// Keeps the deadline thread busy most of the time with short slow callbacks, for as long as
// it lives.
class TimerHog {
 public:
  TimerHog()
      : thread_([this] {
          while (!stop_) {
            auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::microseconds(100));
            Gate fired;
            auto reg = ctx.OnDone([&] {
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
              fired.open();
            });
            fired.waitOpen(std::chrono::seconds(5));
            reg.reset();
          }
        }) {}
  ~TimerHog() {
    stop_ = true;
    thread_.join();
  }
  TimerHog(const TimerHog&) = delete;
  TimerHog& operator=(const TimerHog&) = delete;

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace halvex::test
