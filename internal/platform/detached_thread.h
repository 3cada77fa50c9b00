// Detached threads started straight from the system, for work that starts a thread per item
// (one per HTTP request).
//
// std::thread here goes through winpthreads, whose thread start and detach take one lock shared
// by every thread of the process. Under Wine that lock was seen to leave waiters asleep for good
// after some thousands of short detached threads: the thread being started never ran, and its
// request never returned. A system thread takes no part in that bookkeeping; std::mutex and
// std::condition_variable work in it as in any other thread.
#pragma once

#include <functional>

#include "platform/error.h"

namespace halvex::platform {

// Runs `work` on a new thread that nobody joins; an exception it throws is reported, not
// raised. Fails (and `work` is dropped without running) when the system cannot start a thread.
Status StartDetachedThread(std::string_view name, std::function<void()> work);

}  // namespace halvex::platform
