#include "installer/self_image.h"

#include <windows.h>

#include <mutex>

#include "installer/toolbox_paths.h"
#include "platform/handles.h"
#include "platform/process_info.h"
#include "platform/utf.h"

namespace halvex::installer {

namespace {

std::mutex g_mu;
// Released only when the process ends; operations on worker threads read it.
platform::UniqueFile* g_image = nullptr;

HANDLE pinnedHandle() {
  std::lock_guard lock(g_mu);
  return g_image ? g_image->get() : INVALID_HANDLE_VALUE;
}

}  // namespace

Status PinRunningExecutable() {
  std::lock_guard lock(g_mu);
  if (g_image) return {};
  auto self = platform::CurrentExecutablePath();
  if (!self) return Wrap(self.error(), "pin own executable");
  auto wself = platform::ToUtf16(*self);
  if (!wself) return Wrap(wself.error(), "pin own executable");
  platform::UniqueFile file(
      CreateFileW(wself->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Wrap(Error::LastWin32(), "pin own executable");
  g_image = new platform::UniqueFile(std::move(file));
  return {};
}

bool RunningExecutablePinned() { return pinnedHandle() != INVALID_HANDLE_VALUE; }

Status copyRunningExecutable(std::string_view sourcePath, std::string_view destination) {
  const HANDLE image = pinnedHandle();
  if (image == INVALID_HANDLE_VALUE) return copyFile(sourcePath, destination);
  return copyFileFrom(image, destination);
}

}  // namespace halvex::installer
