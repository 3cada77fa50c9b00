// Posting to a window's queue with the result checked. A post can fail (the window is gone,
// its queue is full); a payload handed over with it would then never be freed, so the helper
// frees it and reports the failure as an error.
//
//   auto st = platform::PostOwned(hwnd, msg::kSplashSetMessage, std::make_unique<std::wstring>(text));
//   ...the receiver, on the window's thread:
//   auto text = platform::TakePosted<std::wstring>(lParam);   // owns it from here
#pragma once

#include <windows.h>

#include <memory>

#include "platform/error.h"

namespace halvex::platform {

// PostMessageW; a failure carries the system's error code.
Status PostPlain(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

// Posts `payload` as the message's lParam; the receiver takes it with TakePosted<T>. When the
// post fails the payload is freed here and the error returned.
template <class T>
Status PostOwned(HWND window, UINT message, std::unique_ptr<T> payload, WPARAM wParam = 0) {
  auto posted = PostPlain(window, message, wParam, reinterpret_cast<LPARAM>(payload.get()));
  if (!posted) return posted;  // `payload` still owns it and frees it
  (void)payload.release();     // the receiver owns it now
  return {};
}

// The receiver's side of PostOwned: ownership of the payload that came with the message.
template <class T>
std::unique_ptr<T> TakePosted(LPARAM lParam) noexcept {
  return std::unique_ptr<T>(reinterpret_cast<T*>(lParam));
}

}  // namespace halvex::platform
