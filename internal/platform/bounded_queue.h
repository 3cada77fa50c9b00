// A bounded queue between one or more producers that must never wait and one consumer that
// may. Producers offer items with TryPush: a full or closed queue drops the item and says so.
// The consumer blocks in Pop (or waits a limited time in PopFor) until an item arrives or the
// queue is closed. Closing keeps what is already queued: the consumer drains it first and only
// then sees the end, like reading a closed channel.
//
// Used for the log ring's subscribers and for an operation's progress and result; shared
// between producer and consumer through std::shared_ptr so either side may go away first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace halvex::platform {

template <class T>
class BoundedQueue {
 public:
  // What a timed wait found: an item, nothing within the time (closed false), or the end.
  struct Popped {
    std::optional<T> item;
    bool closed = false;
    explicit operator bool() const { return item.has_value(); }
  };

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Never waits. False when the queue is full or closed; the item is then dropped.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks until an item is available; nothing once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return takeLocked();
  }

  // Waits at most `timeout` for an item.
  template <class Rep, class Period>
  Popped PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    Popped p;
    p.item = takeLocked();
    p.closed = !p.item && closed_;
    return p;
  }

  // Never waits: an item if one is queued.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  // Ends the stream. Safe to call more than once and concurrently with TryPush.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace halvex::platform
