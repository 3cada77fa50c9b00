// The native splash shown while WebView2 is made ready (and while an update is applied): a
// small borderless window, centred on the primary screen, with the product name, one line of
// status text and an activity bar. It needs nothing but the Windows API and lives on a thread
// of its own, so it keeps painting while the caller downloads or installs.
//
//   auto splash = platform::NewSetupWindow();   // returns once the window is shown
//   splash->SetMessage("Installing WebView2 runtime…");
//   splash->Close();                            // only the first call acts
//
// The status text is one value for the whole process. When the window cannot be created,
// SetMessage and Close do nothing.
#pragma once

#include <windows.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace halvex::platform {

inline constexpr wchar_t kSetupWindowClass[] = L"TessorSetupWnd";
inline constexpr wchar_t kSetupWindowCaption[] = L"Tessor Halvex Toolbox";
inline constexpr int kSetupWindowWidth = 400;
inline constexpr int kSetupWindowHeight = 220;

class SetupWindow {
 public:
  ~SetupWindow();  // closes the window and waits for its thread
  SetupWindow(const SetupWindow&) = delete;
  SetupWindow& operator=(const SetupWindow&) = delete;

  // Any thread. Replaces the status line; returns at once.
  void SetMessage(std::string_view text);
  // Any thread. Closes the window; returns at once; later calls do nothing.
  void Close();
  // The window, or null when it could not be created or is gone.
  HWND hwnd() const { return hwnd_.load(); }

 private:
  friend std::unique_ptr<SetupWindow> NewSetupWindow();
  SetupWindow() = default;
  void threadMain(std::promise<void>& ready);

  std::atomic<HWND> hwnd_{nullptr};
  std::once_flag once_;
  std::thread thread_;
};

// Starts the splash thread and returns once the window exists and is shown.
std::unique_ptr<SetupWindow> NewSetupWindow();

// The status text the splash shows now ("Setting up…" until it is changed).
std::wstring SetupWindowMessage();

}  // namespace halvex::platform
