// Threads started straight from the system, for work that starts a thread per item (one per
// HTTP request, per connection of the loopback server, per operation, per output pipe).
//
// std::thread here goes through winpthreads, whose thread start, detach and end take one lock
// shared by every thread of the process. Under Wine that lock was seen to leave waiters asleep
// for good after some thousands of short threads: the thread being started never ran, and its
// request never returned. Another time a new std::thread ran with no thread state at all and
// crashed the process. A system thread takes no part in that bookkeeping; std::mutex and
// std::condition_variable work in it as in any other thread.
#pragma once

#include <functional>
#include <string_view>

#include "platform/error.h"
#include "platform/handles.h"

namespace halvex::platform {

// Runs `work` on a new thread that nobody joins; an exception it throws is reported, not
// raised. Fails (and `work` is dropped without running) when the system cannot start a thread.
Status StartDetachedThread(std::string_view name, std::function<void()> work);

// A thread that is joined: Join (or the destructor) waits until its work has returned and
// released what it captured. Joining from the thread itself does not wait: it lets the thread go.
class SystemThread {
 public:
  SystemThread() = default;
  // Like StartDetachedThread, but the thread is kept to be joined.
  static Result<SystemThread> Start(std::string_view name, std::function<void()> work);

  SystemThread(SystemThread&&) noexcept = default;
  SystemThread& operator=(SystemThread&& other) noexcept;
  ~SystemThread() { Join(); }

  bool Joinable() const noexcept { return static_cast<bool>(handle_); }
  void Join() noexcept;
  // Lets the thread run on without anyone waiting for it.
  void Detach() noexcept { handle_.reset(); }

 private:
  explicit SystemThread(UniqueHandle handle) noexcept : handle_(std::move(handle)) {}
  UniqueHandle handle_;
};

}  // namespace halvex::platform
