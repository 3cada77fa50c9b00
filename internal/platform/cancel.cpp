#include "platform/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace halvex::platform {

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error::Kind reason = Error::Kind::None;
  std::optional<Context::Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::thread::id runningOn;      // thread currently running the callbacks
  bool runningCallbacks = false;
  std::uint64_t runningId = 0;    // callback being run right now
  CancelRegistration parentLink;  // keeps the child registered with its parent

  void finish(Error::Kind why) {
    std::map<std::uint64_t, std::function<void()>> toRun;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      reason = why;
      toRun.swap(callbacks);
      runningCallbacks = true;
      runningOn = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : toRun) {
      {
        std::lock_guard lock(mu);
        runningId = id;
      }
      try {
        fn();
      } catch (...) {
        // A callback must not take the cancelling thread down with it.
      }
    }
    {
      std::lock_guard lock(mu);
      runningCallbacks = false;
      runningId = 0;
    }
    cv.notify_all();
  }

  // Ends the context when its deadline has passed; the timer thread does this too, but a
  // caller that asks first should not see a live context after the deadline.
  void checkDeadline() {
    bool expired = false;
    {
      std::lock_guard lock(mu);
      expired = !done && deadline && Context::Clock::now() >= *deadline;
    }
    if (expired) finish(Error::Kind::DeadlineExceeded);
  }
};

namespace {

// One thread for all deadlines of the process: contexts with a deadline are queued here
// and ended when their time comes. Entries hold weak references so a forgotten context
// does not live on in the queue.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until the process ends
    return *timer;
  }

  void Add(const std::shared_ptr<ContextState>& s, Context::Clock::time_point when) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Item{when, s});
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point when;
    std::weak_ptr<ContextState> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto next = queue_.top().when;
      if (Context::Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      Item item = queue_.top();
      queue_.pop();
      lock.unlock();
      if (auto s = item.state.lock()) s->checkDeadline();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  std::thread thread_;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

void CancelFunc::operator()() const {
  if (state_) state_->finish(Error::Kind::Cancelled);
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(id_);
  // When the callback is running right now on another thread, wait for it to end.
  if (state_->runningCallbacks && state_->runningOn != std::this_thread::get_id()) {
    const auto id = id_;
    state_->cv.wait(lock, [&] { return !state_->runningCallbacks || state_->runningId != id; });
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(nullptr); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  if (parent.state_) {
    std::lock_guard lock(parent.state_->mu);
    s->deadline = parent.state_->deadline;
  }
  if (parent.state_) {
    std::weak_ptr<ContextState> weak = s;
    auto reason = [p = parent.state_] {
      std::lock_guard lock(p->mu);
      return p->reason;
    };
    s->parentLink = parent.OnDone([weak, reason] {
      if (auto child = weak.lock()) child->finish(reason());
    });
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  bool tighter = false;
  {
    std::lock_guard lock(ctx.state_->mu);
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) {
      ctx.state_->deadline = deadline;
      tighter = true;
    }
  }
  if (tighter) detail::DeadlineTimer::Instance().Add(ctx.state_, deadline);
  ctx.state_->checkDeadline();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  if (!state_) return false;
  state_->checkDeadline();
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->reason == Error::Kind::DeadlineExceeded) {
    return Error("context deadline exceeded", Error::Kind::DeadlineExceeded);
  }
  return Error("context canceled", Error::Kind::Cancelled);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  const auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  auto limit = until;
  if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
  state_->cv.wait_until(lock, limit, [&] { return state_->done; });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  if (!state_) return;
  for (;;) {
    if (Done()) return;
    std::unique_lock lock(state_->mu);
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->done; });
    } else {
      state_->cv.wait(lock, [&] { return state_->done; });
    }
  }
}

CancelRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return CancelRegistration();
  state_->checkDeadline();
  std::unique_lock lock(state_->mu);
  if (state_->done) {
    lock.unlock();
    fn();
    return CancelRegistration();
  }
  const auto id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(state_, id);
}

}  // namespace halvex::platform
