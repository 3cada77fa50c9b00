#include "logging/ring.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace halvex::logging {

Ring::Ring() : buf(kCapacity) {}

void Ring::push(std::chrono::system_clock::time_point time, int level, std::string message,
                std::map<std::string, std::string> attrs) {
  std::vector<std::shared_ptr<EntryQueue>> receivers;
  Entry copy;
  {
    std::unique_lock lock(mu);
    int slot;
    if (count >= kCapacity) {
      slot = head;
      head = (head + 1) % kCapacity;
    } else {
      slot = (head + count) % kCapacity;
      ++count;
    }
    Entry& e = buf[slot];
    e.Time = time;
    e.Level = level;
    e.Message = std::move(message);
    e.Attrs = std::move(attrs);
    if (!subs.empty()) {
      receivers = subs;
      copy = e;
    }
  }
  // Outside the lock: a subscriber's queue never holds up the slot update of another log call.
  // A queue closed by a concurrent Unsubscribe simply refuses the entry.
  for (const auto& q : receivers) q->TryPush(copy);
}

Subscription Ring::Subscribe() {
  auto queue = std::make_shared<EntryQueue>(kSubscriberQueueCapacity);
  {
    std::unique_lock lock(mu);
    subs.push_back(queue);
  }
  return Subscription{queue, [this, queue] { unsubscribe(queue); }};
}

void Ring::unsubscribe(const std::shared_ptr<EntryQueue>& queue) {
  {
    std::unique_lock lock(mu);
    auto it = std::find(subs.begin(), subs.end(), queue);
    if (it != subs.end()) subs.erase(it);
  }
  queue->Close();
}

int Ring::Head() const {
  std::unique_lock lock(mu);
  return head;
}

int Ring::Count() const {
  std::unique_lock lock(mu);
  return count;
}

std::vector<Entry> Ring::Held() const {
  std::unique_lock lock(mu);
  std::vector<Entry> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) out.push_back(buf[(head + i) % kCapacity]);
  return out;
}

}  // namespace halvex::logging
