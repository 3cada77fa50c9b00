// Which thread a piece of state belongs to, and a Debug-build check that code meant for that
// thread (a window's thread) runs on it.
//
//   class Window {
//     platform::ThreadAffinity thread_;   // bound to the thread that creates the window
//     void resize() { HALVEX_ASSERT_ON_THREAD(thread_, "Window::resize"); ... }
//   };
//
// In Debug builds a call from another thread is reported as a fault (platform/guarded.h) and
// the process aborts, so the mistake shows up where it is made. Release builds compile the
// check away.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvex::platform {

class ThreadAffinity {
 public:
  // Bound to the calling thread.
  ThreadAffinity() noexcept;

  std::uint32_t OwnerId() const noexcept { return owner_; }
  bool OnOwnerThread() const noexcept;

 private:
  std::uint32_t owner_;
};

namespace detail {
// Reports "`what` called on thread N, owned by thread M" and aborts.
[[noreturn]] void ThreadCheckFailed(const ThreadAffinity& affinity, std::string_view what) noexcept;
}  // namespace detail

}  // namespace halvex::platform

#ifdef NDEBUG
#define HALVEX_THREAD_CHECKS 0
#define HALVEX_ASSERT_ON_THREAD(affinity, what) ((void)0)
#else
#define HALVEX_THREAD_CHECKS 1
#define HALVEX_ASSERT_ON_THREAD(affinity, what)                                        \
  do {                                                                                 \
    if (!(affinity).OnOwnerThread()) ::halvex::platform::detail::ThreadCheckFailed((affinity), (what)); \
  } while (0)
#endif
