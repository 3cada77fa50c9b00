#include "app/log_forwarder.h"

#include "logging/logger.h"
#include "platform/guarded.h"

namespace halvex::app {

LogForwarder::LogForwarder(logging::Ring& ring, Sink sink, std::chrono::milliseconds delay, bool showDebug)
    : ring_(ring), sink_(std::move(sink)), delay_(delay), showDebug_(showDebug) {
  thread_ = std::thread([this] { platform::Guarded("log forwarder", [this] { run(); }); });
}

LogForwarder::~LogForwarder() { Stop(); }

bool LogForwarder::Shows(int level, bool showDebug) {
  return showDebug || level >= static_cast<int>(logging::LogLevel::Info);
}

std::string LogForwarder::EventTime(std::chrono::system_clock::time_point t) {
  return logging::FormatTimeRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

void LogForwarder::run() {
  std::shared_ptr<logging::EntryQueue> queue;
  {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, delay_, [this] { return stopping_; })) return;
    logging::Subscription sub = ring_.Subscribe();
    queue = sub.Queue;
    unsubscribe_ = std::move(sub.Unsubscribe);
  }
  while (auto entry = queue->Pop()) {
    if (!Shows(entry->Level, showDebug_)) continue;
    if (sink_) sink_(EventTime(entry->Time), logging::LevelText(entry->Level), entry->Message);
  }
}

void LogForwarder::Stop() {
  std::function<void()> unsubscribe;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    unsubscribe = std::exchange(unsubscribe_, nullptr);
  }
  cv_.notify_all();
  if (unsubscribe) unsubscribe();  // closes the queue: the forwarding loop ends
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace halvex::app
