#include "cmd/toolbox/single_instance.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/utf.h"

namespace halvex::cmd {
namespace {

TEST(TryAcquireMutex, SecondTakerIsRefusedUntilTheFirstReleases) {
  MutexLease first = TryAcquireMutex("HalvexToolboxTestMutex");
  ASSERT_TRUE(first.taken());
  EXPECT_FALSE(TryAcquireMutex("HalvexToolboxTestMutex").taken());
  first.reset();
  EXPECT_TRUE(TryAcquireMutex("HalvexToolboxTestMutex").taken());
}

LRESULT CALLBACK recordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kTrayOpenMessage) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, GetWindowLongPtrW(hwnd, GWLP_USERDATA) + 1);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST(FindAndNotifyTray, PostsOpenMessageToTheRunningHubWindow) {
  EXPECT_FALSE(FindAndNotifyTray(kTrayWindowClass, kTrayOpenMessage)) << "no hub yet";

  WNDCLASSEXW wc{sizeof(wc)};
  wc.lpfnWndProc = recordingProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"HalvexToolboxTrayWnd";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  // The hub's window is message-only, like this one.
  HWND hub = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(hub, nullptr);

  EXPECT_TRUE(FindAndNotifyTray(kTrayWindowClass, kTrayOpenMessage));
  MSG msg;
  for (int i = 0; i < 50 && GetWindowLongPtrW(hub, GWLP_USERDATA) == 0; ++i) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (GetWindowLongPtrW(hub, GWLP_USERDATA) == 0) Sleep(10);
  }
  EXPECT_EQ(GetWindowLongPtrW(hub, GWLP_USERDATA), 1);
  DestroyWindow(hub);
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
}

}  // namespace
}  // namespace halvex::cmd
