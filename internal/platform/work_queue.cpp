#include "platform/work_queue.h"

#include <condition_variable>
#include <memory>
#include <utility>

#include "platform/guarded.h"

namespace halvex::platform {

namespace {

Error shutDownError() { return Error("work queue is shut down", Error::Kind::Cancelled); }

// What a PostAndWait caller waits for: its task destroyed, having run to the end or not.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool ran = false;
};

// Travels inside the posted task; its destruction (after running, or when the task is dropped
// or refused) releases the waiter.
class CompletionSignal {
 public:
  explicit CompletionSignal(std::shared_ptr<Completion> c) : c_(std::move(c)) {}
  CompletionSignal(CompletionSignal&& o) noexcept = default;
  CompletionSignal& operator=(CompletionSignal&&) = delete;
  ~CompletionSignal() {
    if (!c_) return;
    {
      std::lock_guard lock(c_->mu);
      c_->finished = true;
    }
    c_->cv.notify_all();
  }
  void markRan() {
    std::lock_guard lock(c_->mu);
    c_->ran = true;
  }

 private:
  std::shared_ptr<Completion> c_;
};

}  // namespace

WorkQueue::WorkQueue(Wake wake) : wake_(std::move(wake)) {}

WorkQueue::~WorkQueue() { Shutdown(); }

Status WorkQueue::Post(Task task) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (!shutDown_) {
      id = nextId_++;
      pending_.push_back(Entry{id, std::move(task)});
    }
  }
  if (id == 0) return std::unexpected(shutDownError());  // `task` is destroyed on the way out

  Status woken = wake_ ? wake_() : Status(Fail("work queue has no wake-up"));
  if (woken) return {};
  // Nobody will come for the task: take it back, unless a wake-up of another post already
  // took it to run (then it runs, and the post did what it promised).
  Task refused;
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->id == id) {
        refused = std::move(it->task);
        pending_.erase(it);
        break;
      }
    }
  }
  if (!refused) return {};
  return Wrap(woken.error(), "wake window thread");
}

Status WorkQueue::PostAndWait(Task task) {
  if (owner_.OnOwnerThread()) {
    if (IsShutDown()) return std::unexpected(shutDownError());
    bool ran = false;
    Guarded("window thread work", [&] {
      task();
      ran = true;
    });
    if (!ran) return Fail("window thread work failed");
    return {};
  }

  auto completion = std::make_shared<Completion>();
  Status posted = Post([task = std::move(task), signal = CompletionSignal(completion)]() mutable {
    task();
    signal.markRan();
  });
  if (!posted) return posted;
  std::unique_lock lock(completion->mu);
  completion->cv.wait(lock, [&] { return completion->finished; });
  if (completion->ran) return {};
  lock.unlock();
  if (IsShutDown()) return std::unexpected(shutDownError());
  return Fail("window thread work failed");
}

std::size_t WorkQueue::RunPending() {
  HALVEX_ASSERT_ON_THREAD(owner_, "WorkQueue::RunPending");
  std::size_t budget = 0;
  {
    std::lock_guard lock(mu_);
    budget = pending_.size();
  }
  // Only what was there on entry: a task that posts again must not keep the owner's message
  // loop from running; its own wake-up brings the owner back.
  std::size_t ran = 0;
  while (ran < budget) {
    Task task;
    {
      std::lock_guard lock(mu_);
      if (shutDown_ || pending_.empty()) break;
      task = std::move(pending_.front().task);
      pending_.pop_front();
    }
    Guarded("window thread work", [&] { task(); });
    ++ran;
  }
  return ran;
}

void WorkQueue::Shutdown() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    shutDown_ = true;
    dropped.swap(pending_);
  }
  // Destroyed here, outside the lock: a dropped task's owned state may post or wait itself.
  dropped.clear();
}

bool WorkQueue::IsShutDown() const {
  std::lock_guard lock(mu_);
  return shutDown_;
}

std::size_t WorkQueue::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace halvex::platform
