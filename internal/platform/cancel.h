// Cancellation context: a token that can be cancelled by its owner or expire at a deadline,
// passed to operations and to every network and wait step. Copies share one state; a child
// made from a parent ends when the parent ends. Modelled on Go's context package, which the
// rest of the code borrows its vocabulary from ("context canceled", "context deadline exceeded").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/error.h"

namespace halvex::platform {

namespace detail {
struct ContextState;
}

class Context;

// Cancels the context it came from; safe to call more than once and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Keeps an OnDone callback registered for as long as it lives.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  ~CancelRegistration() { reset(); }
  CancelRegistration(CancelRegistration&& o) noexcept
      : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  // Unregisters. A callback that has not started will not run; one running on another thread
  // is waited for; so whatever the callback touches may be destroyed afterwards. Called from
  // inside its own callback it returns at once. Never call it while holding a lock that the
  // callback takes.
  void reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<detail::ContextState> s, std::uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // Done, Err and the waits only look: a passed deadline reads as ended at once, and no
  // callback ever runs on the asking thread, so they may be called under any lock.
  bool Done() const;
  // Why the context ended: Kind::Cancelled ("context canceled") or Kind::DeadlineExceeded
  // ("context deadline exceeded"); nothing while it is live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps up to `d`; returns early (true) when the context ends first.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends; returns at once for one that can never end.
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it already has: so
  // never register while holding a lock that `fn` takes). The callback runs on the thread that
  // cancels or on the deadline timer thread, one callback at a time and with no lock of the
  // context held: keep it short.
  [[nodiscard]] CancelRegistration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;  // null for Background
};

}  // namespace halvex::platform

// Like the error vocabulary, the cancellation context is passed through every layer.
namespace halvex {
using platform::CancelFunc;
using platform::CancelRegistration;
using platform::Context;
}  // namespace halvex
