// A lock shared by every process on the machine: a named mutex, held by the thread that took it
// until the lock object goes. Names in the "Global\" namespace reach across logon sessions;
// creating one needs the right to create global objects (administrators and services have it),
// so an ordinary user cannot take such a name first to block the holders.
//
//   auto lock = MachineLock::Acquire(ctx, "Global\\HalvexAgentOperation", 5s);
//   if (!lock) ...   // Kind::Timeout: somebody else held it for the whole wait
//
// A holder that ended without releasing (a crashed process) leaves the lock free for the next
// one. The object must be destroyed on the thread that acquired it: a mutex belongs to a thread.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/cancel.h"
#include "platform/error.h"
#include "platform/handles.h"

namespace halvex::platform {

class MachineLock {
 public:
  // Waits up to `wait` for the lock; returns earlier with the context's error when ctx ends.
  // A lock still held by another at the end of the wait gives an error of Kind::Timeout.
  static Result<MachineLock> Acquire(const Context& ctx, std::string_view name, std::chrono::milliseconds wait);

  MachineLock(MachineLock&& other) noexcept = default;
  MachineLock& operator=(MachineLock&& other) noexcept;
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
  ~MachineLock();

 private:
  explicit MachineLock(UniqueHandle mutex) : mutex_(std::move(mutex)) {}
  void release() noexcept;
  UniqueHandle mutex_;
};

}  // namespace halvex::platform
