#include "platform/machine_lock.h"

#include <windows.h>

#include <algorithm>

#include "platform/utf.h"

namespace halvex::platform {

namespace {

// How often a waiter looks at its context while the lock is held by someone else.
constexpr std::chrono::milliseconds kContextPoll{50};

}  // namespace

Result<MachineLock> MachineLock::Acquire(const Context& ctx, std::string_view name, std::chrono::milliseconds wait) {
  auto wname = ToUtf16(name);
  if (!wname) return std::unexpected(wname.error());
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, wname->c_str()));
  if (!mutex) return FailWin32(fmt::format("open lock {}", name));

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto slice = std::clamp(left, std::chrono::milliseconds(0), kContextPoll);
    switch (WaitForSingleObject(mutex.get(), static_cast<DWORD>(slice.count()))) {
      case WAIT_OBJECT_0:
      case WAIT_ABANDONED:  // the last holder ended without releasing: the lock is ours now
        return MachineLock(std::move(mutex));
      case WAIT_TIMEOUT:
        if (left <= std::chrono::milliseconds(0)) return Fail(fmt::format("lock {} is held", name), Error::Kind::Timeout);
        break;
      default:
        return FailWin32(fmt::format("wait for lock {}", name));
    }
  }
}

MachineLock& MachineLock::operator=(MachineLock&& other) noexcept {
  if (this != &other) {
    release();
    mutex_ = std::move(other.mutex_);
  }
  return *this;
}

MachineLock::~MachineLock() { release(); }

void MachineLock::release() noexcept {
  if (!mutex_) return;
  ReleaseMutex(mutex_.get());
  mutex_.reset();
}

}  // namespace halvex::platform
