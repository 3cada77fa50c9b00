#include "platform/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace halvex::platform {

namespace detail {

// Callbacks run only on the thread that cancels and on the deadline thread, one at a time and
// with no lock held, so a callback may take any lock of its own and may reset any
// registration. Asking a context (Done, Err, the waits) never runs a callback: a waiter
// checking it under its own lock must not end up running someone's callback that needs that
// lock.
struct ContextState : std::enable_shared_from_this<ContextState> {
  struct Callback {
    std::function<void()> fn;
    bool running = false;
    std::thread::id runner;
  };

  std::mutex mu;
  std::condition_variable cv;                        // the context ended; a callback finished
  Error::Kind reason = Error::Kind::None;            // set once: the context has ended
  bool firing = false;                               // a thread has taken the callbacks over
  std::optional<Context::Clock::time_point> deadline;
  std::map<std::uint64_t, Callback> callbacks;       // waiting or running, in registration order
  std::uint64_t nextId = 1;
  CancelRegistration parentLink;                     // keeps the child registered with its parent

  // Under mu: whether the context has ended, recording a passed deadline as the reason so the
  // answer never changes afterwards. Runs nothing: the deadline thread runs the callbacks.
  bool endedLocked() {
    if (reason == Error::Kind::None && deadline && Context::Clock::now() >= *deadline) {
      reason = Error::Kind::DeadlineExceeded;
      cv.notify_all();
    }
    return reason != Error::Kind::None;
  }

  // Ends the context (keeping an earlier reason) and runs its callbacks on this thread, unless
  // another thread already does.
  void finish(Error::Kind why) {
    auto self = shared_from_this();  // a callback may drop the last other reference
    std::unique_lock lock(mu);
    if (reason == Error::Kind::None) reason = why;
    cv.notify_all();
    if (firing) return;
    firing = true;
    // Callbacks registered from now on run at once on their registering thread, so the map
    // only shrinks here.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      const std::uint64_t id = it->first;
      it->second.running = true;
      it->second.runner = std::this_thread::get_id();
      std::function<void()> fn = std::move(it->second.fn);
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A callback must not take the cancelling thread down with it.
      }
      fn = nullptr;  // what the callback captured goes before its registration is released
      lock.lock();
      callbacks.erase(id);  // already gone when the callback reset its own registration
      cv.notify_all();
    }
  }

  // For the deadline thread: ends the context when its deadline has passed.
  void expireIfDue() {
    {
      std::lock_guard lock(mu);
      if (!deadline || Context::Clock::now() < *deadline) return;
    }
    finish(Error::Kind::DeadlineExceeded);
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
      if (auto s = item.state.lock()) s->expireIfDue();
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
  std::function<void()> dropped;  // what it captured goes after the lock is released
  {
    std::unique_lock lock(state_->mu);
    auto it = state_->callbacks.find(id_);
    if (it != state_->callbacks.end()) {
      if (!it->second.running || it->second.runner == std::this_thread::get_id()) {
        // Not started yet: it never will. Or this is its own callback resetting it.
        dropped = std::move(it->second.fn);
        state_->callbacks.erase(it);
      } else {
        const auto id = id_;
        state_->cv.wait(lock, [&] { return !state_->callbacks.contains(id); });
      }
    }
  }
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
      p->endedLocked();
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
  // Nobody else holds the new context yet, so ending it here runs nobody's callback.
  ctx.state_->expireIfDue();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->endedLocked();
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->endedLocked()) return std::nullopt;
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
  auto limit = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
  state_->cv.wait_until(lock, limit, [&] { return state_->endedLocked(); });
  return state_->endedLocked();
}

void Context::Wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  while (!state_->endedLocked()) {
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
}

CancelRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return CancelRegistration();
  std::unique_lock lock(state_->mu);
  if (state_->endedLocked()) {
    lock.unlock();
    fn();
    return CancelRegistration();
  }
  const auto id = state_->nextId++;
  state_->callbacks.emplace(id, ContextState::Callback{std::move(fn)});
  return CancelRegistration(state_, id);
}

}  // namespace halvex::platform
