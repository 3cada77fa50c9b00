// The native half shared by both page hosts: the top-level window, its message loop, the work
// queue that carries Dispatch onto the window thread, and DPI scaling of pixel sizes.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/work_queue.h"
#include "ui/webview_host.h"

namespace halvex::ui {

// A size in pixels at 96 DPI, for the window's monitor.
int ScaleForWindow(HWND window, int pixels);

class HostWindow : public WebViewHost {
 public:
  ~HostWindow() override;

  HWND NativeHandle() const override { return hwnd_; }
  void Resize(int width, int height) override;
  Status Dispatch(std::move_only_function<void()> fn) override;
  void Run() override;
  void Terminate() override;

 protected:
  HostWindow() = default;
  // Creates the window (shown) and the queue; the constructor of a backend calls it first.
  Status createWindow(const WebViewOptions& options);

  // Hooks for the backend, all on the window thread.
  virtual void layoutContent() {}                 // the client area changed size
  virtual void focusContent() {}                  // the window got the keyboard focus
  virtual void paint(HDC) {}                      // WM_PAINT of the client area
  virtual void releaseContent() {}                // the loop ended or the window went: let go of the page

  bool autoFocus_ = true;

 private:
  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void finish();

  HWND hwnd_ = nullptr;
  std::unique_ptr<platform::WorkQueue> queue_;
  bool running_ = false;
  bool finished_ = false;
};

}  // namespace halvex::ui
