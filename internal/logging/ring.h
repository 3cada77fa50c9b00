// The in-memory side of the log: the most recent records in a fixed ring, and live fan-out to
// subscribers (the window threads that show log lines in the page).
//
// A log call must never wait for a subscriber: each subscriber has a queue of its own with room
// for 256 undelivered entries, and a full queue loses the entry for that subscriber only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/bounded_queue.h"

namespace halvex::logging {

struct Entry {
  std::chrono::system_clock::time_point Time;
  int Level = 0;  // -4 DEBUG, 0 INFO, 4 WARN, 8 ERROR
  std::string Message;
  // Each attribute's plain text form: numbers in decimal, flags true/false, errors as message.
  std::map<std::string, std::string> Attrs;
};

using EntryQueue = platform::BoundedQueue<Entry>;

// What Subscribe hands out. Read Queue until it ends; call Unsubscribe (from any thread, any
// number of times) to stop: it detaches the queue from the ring and then closes it, which ends
// the reading loop once the entries already queued have been read.
struct Subscription {
  std::shared_ptr<EntryQueue> Queue;
  std::function<void()> Unsubscribe;
};

class Ring {
 public:
  static constexpr int kCapacity = 2000;
  static constexpr std::size_t kSubscriberQueueCapacity = 256;

  Ring();
  // Subscriptions refer to their ring: it must outlive every Unsubscribe call. The process-wide
  // ring is never destroyed.
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Stores the entry (overwriting the oldest once full) and offers it to every subscriber
  // without waiting. Called by the log sink.
  void push(std::chrono::system_clock::time_point time, int level, std::string message,
            std::map<std::string, std::string> attrs);

  // Only entries pushed after this call reach the new queue.
  Subscription Subscribe();

  int Head() const;
  int Count() const;
  // The held entries, oldest first (for diagnostics; the live path is Subscribe).
  std::vector<Entry> Held() const;

 private:
  void unsubscribe(const std::shared_ptr<EntryQueue>& queue);

  mutable std::shared_mutex mu;
  std::vector<Entry> buf;  // kCapacity slots, allocated once
  int head = 0;            // slot of the oldest entry once full
  int count = 0;
  std::vector<std::shared_ptr<EntryQueue>> subs;
};

}  // namespace halvex::logging
