#include "platform/detached_thread.h"

#include <windows.h>

#include <memory>
#include <string>

#include "platform/guarded.h"
#include "platform/handles.h"

namespace halvex::platform {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> work;
};

DWORD WINAPI detachedThreadMain(void* param) noexcept {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(param));
  Guarded(start->name, [&] { start->work(); });
  // The work and what it captured are released here, inside the wall as well.
  Guarded(start->name, [&] { start.reset(); });
  return 0;
}

}  // namespace

Status StartDetachedThread(std::string_view name, std::function<void()> work) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::string(name), std::move(work)});
  UniqueHandle thread(CreateThread(nullptr, 0, detachedThreadMain, start.get(), 0, nullptr));
  if (!thread) return FailWin32f("start {} thread", name);
  (void)start.release();  // the thread owns it now
  return {};
}

}  // namespace halvex::platform
