#include "platform/system_thread.h"

#include <windows.h>

#include <memory>
#include <string>

#include "platform/guarded.h"

namespace halvex::platform {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> work;
};

DWORD WINAPI threadMain(void* param) noexcept {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(param));
  Guarded(start->name, [&] { start->work(); });
  // The work and what it captured are released here, inside the wall as well.
  Guarded(start->name, [&] { start.reset(); });
  return 0;
}

Result<UniqueHandle> startThread(std::string_view name, std::function<void()> work) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::string(name), std::move(work)});
  UniqueHandle thread(CreateThread(nullptr, 0, threadMain, start.get(), 0, nullptr));
  if (!thread) return FailWin32f("start {} thread", name);
  (void)start.release();  // the thread owns it now
  return thread;
}

}  // namespace

Status StartDetachedThread(std::string_view name, std::function<void()> work) {
  auto thread = startThread(name, std::move(work));
  if (!thread) return std::unexpected(thread.error());
  return {};  // the handle closes here; the thread runs on
}

Result<SystemThread> SystemThread::Start(std::string_view name, std::function<void()> work) {
  auto thread = startThread(name, std::move(work));
  if (!thread) return std::unexpected(thread.error());
  return SystemThread(std::move(*thread));
}

SystemThread& SystemThread::operator=(SystemThread&& other) noexcept {
  if (this != &other) {
    Join();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

void SystemThread::Join() noexcept {
  if (!handle_) return;
  // A thread waiting for itself would wait forever.
  if (GetThreadId(handle_.get()) != GetCurrentThreadId()) WaitForSingleObject(handle_.get(), INFINITE);
  handle_.reset();
}

}  // namespace halvex::platform
