// The log forwarder: log records, as the logger's ring hands them out, passed on to one window's
// page as onLog events while that window runs. Each window has one; the window modes start it
// once the window exists and stop it when the window's loop has ended.
//
//   app::LogForwarder logs(logger.LogRing(), pushTo(window), kInstallerLogDelay, /*showDebug=*/false);
//   window->Run();
//   logs.Stop();
//
// It waits its delay before it subscribes (records made before then are not sent), skips DEBUG
// records unless the window shows every level, and never makes a log call wait: the ring drops
// what a slow page cannot take (logging/ring.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logging/ring.h"

namespace halvex::app {

class LogForwarder {
 public:
  // (time as RFC 3339 with whole seconds and the local offset, level name, message).
  using Sink = std::function<void(std::string_view time, std::string_view level, std::string_view msg)>;

  LogForwarder(logging::Ring& ring, Sink sink, std::chrono::milliseconds delay, bool showDebug);
  ~LogForwarder();  // stops
  LogForwarder(const LogForwarder&) = delete;
  LogForwarder& operator=(const LogForwarder&) = delete;

  // Unsubscribes and waits for the forwarding thread; later calls do nothing.
  void Stop();

  // Whether a record of this level reaches the page.
  static bool Shows(int level, bool showDebug);
  // The event's time text: "2026-01-05T14:07:09+01:00".
  static std::string EventTime(std::chrono::system_clock::time_point t);

 private:
  void run();

  logging::Ring& ring_;
  Sink sink_;
  const std::chrono::milliseconds delay_;
  const bool showDebug_;

  std::mutex mu_;  // guards stopping_ and unsubscribe_
  std::condition_variable cv_;
  bool stopping_ = false;
  std::function<void()> unsubscribe_;
  std::thread thread_;
};

}  // namespace halvex::app
