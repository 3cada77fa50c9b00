#include "platform/thread_check.h"

#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/guarded.h"

namespace halvex::platform {

ThreadAffinity::ThreadAffinity() noexcept : owner_(GetCurrentThreadId()) {}

bool ThreadAffinity::OnOwnerThread() const noexcept { return GetCurrentThreadId() == owner_; }

namespace detail {

void ThreadCheckFailed(const ThreadAffinity& affinity, std::string_view what) noexcept {
  std::string text;
  try {
    text = std::string(what) + " called on thread " + std::to_string(GetCurrentThreadId()) +
           ", owned by thread " + std::to_string(affinity.OwnerId());
  } catch (...) {
    text.clear();
  }
  ReportFault("thread check", text.empty() ? what : std::string_view(text));
  std::abort();
}

}  // namespace detail

}  // namespace halvex::platform
