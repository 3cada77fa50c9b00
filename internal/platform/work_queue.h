// Work handed from any thread to one owner thread, the thread of a window: the way everything
// that must touch a window gets onto its thread. The queue itself knows nothing of windows:
// it is woken through a callback given at construction (a window posts itself a message there,
// a test signals a condition variable) and the owner thread runs what is pending when woken.
//
//   WorkQueue queue([hwnd] { return platform::PostPlain(hwnd, platform::msg::kRunQueuedWork); });
//   queue.Post([this] { resize(); });             // any thread
//   ...in the window procedure, on kRunQueuedWork:  queue.RunPending();
//   ...when the window goes:                        queue.Shutdown();
//
// Order: tasks from one thread run in the order that thread posted them. Each accepted task runs
// exactly once, or is dropped by Shutdown; either way it is destroyed, so whatever it owns is
// freed. A task that throws is reported through the fault reporter (platform/guarded.h) and
// the next task runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/error.h"
#include "platform/thread_check.h"

namespace halvex::platform {

class WorkQueue {
 public:
  using Task = std::move_only_function<void()>;
  // Asks the owner thread to call RunPending soon. Called on the posting thread, outside the
  // queue's lock, once for every accepted task; an error refuses that task.
  using Wake = std::function<Status()>;

  // The constructing thread becomes the owner thread: create the queue where the window is.
  explicit WorkQueue(Wake wake);
  ~WorkQueue();  // shuts down
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Any thread. Queues the task and wakes the owner. After Shutdown, or when the wake fails,
  // the task is refused with an error and destroyed before Post returns.
  Status Post(Task task);

  // Any thread. Posts the task and waits until it has run. On the owner thread the task runs
  // at once instead (waiting for ourselves would never end). An error when the task was refused,
  // dropped by Shutdown before it ran, or ended with an exception.
  Status PostAndWait(Task task);

  // Owner thread only (checked in Debug builds). Runs the tasks that were pending when it was
  // called, oldest first, and stops early when the queue is shut down meanwhile. Returns how
  // many ran.
  std::size_t RunPending();

  // Any thread, any number of times. Refuses later posts, drops the pending tasks (destroying
  // them on the calling thread) and so releases every PostAndWait caller still waiting.
  void Shutdown();

  bool IsShutDown() const;
  std::size_t PendingCount() const;
  const ThreadAffinity& Owner() const noexcept { return owner_; }

 private:
  struct Entry {
    std::uint64_t id;
    Task task;
  };

  Wake wake_;
  ThreadAffinity owner_;
  mutable std::mutex mu_;
  std::deque<Entry> pending_;
  std::uint64_t nextId_ = 1;
  bool shutDown_ = false;
};

}  // namespace halvex::platform
