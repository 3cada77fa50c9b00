// Wine runs every process elevated and has no desktop shell, so a de-elevated start
// (LaunchAsCurrentUser) finds no shell token. A test holds this window as the shell: other
// processes of the prefix see it too, so a helper started meanwhile can start the hub.
#pragma once

#include <windows.h>

namespace halvex::test {

class StandInShell {
 public:
  StandInShell() {
    using SetShellWindowFn = BOOL(WINAPI*)(HWND);
    auto set = reinterpret_cast<SetShellWindowFn>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetShellWindow"));
    hwnd_ = CreateWindowExW(0, L"STATIC", L"stand-in shell", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ok_ = set != nullptr && hwnd_ != nullptr && set(hwnd_) && GetShellWindow() == hwnd_;
  }
  ~StandInShell() {
    if (hwnd_) DestroyWindow(hwnd_);
  }
  bool ok() const { return ok_; }

 private:
  HWND hwnd_ = nullptr;
  bool ok_ = false;
};

}  // namespace halvex::test
