#include "cmd/toolbox/single_instance.h"

#include <windows.h>

#include "logging/log.h"
#include "platform/handles.h"
#include "platform/post_message.h"
#include "platform/utf.h"

namespace halvex::cmd {

MutexLease TryAcquireMutex(std::string_view name) {
  auto wname = platform::ToUtf16(name);
  if (!wname) return MutexLease();
  // Creation and the already-exists answer are one atomic step in the kernel, so two
  // processes starting together can never both take the name.
  HANDLE raw = CreateMutexW(nullptr, TRUE, wname->c_str());
  const DWORD err = GetLastError();
  if (raw == nullptr) return MutexLease();
  auto handle = std::make_shared<platform::UniqueHandle>(raw);
  if (err == ERROR_ALREADY_EXISTS) return MutexLease();
  return MutexLease([handle] { handle->reset(); });
}

bool FindAndNotifyTray(std::string_view windowClass, unsigned message) {
  auto wclass = platform::ToUtf16(windowClass);
  if (!wclass) return false;
  // No parent and no title: the search covers message-only windows as well as top-level ones.
  HWND hub = FindWindowExW(HWND_MESSAGE, nullptr, wclass->c_str(), nullptr);
  if (hub == nullptr) hub = FindWindowW(wclass->c_str(), nullptr);
  if (hub == nullptr) return false;
  // A hub was found: it holds the hub's role whether or not the request reached it, so a
  // failed post is logged and the hand-over still counts.
  if (auto posted = platform::PostPlain(hub, message); !posted) {
    LogWarn("FindAndNotifyTray: post to hub failed", {{"err", posted.error()}});
  }
  return true;
}

}  // namespace halvex::cmd
