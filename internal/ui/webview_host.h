// The host-window wrapper every Toolbox window is built on: a native top-level window with a
// web page in it, one thread that owns both, and a small set of operations. Two backends
// implement it:
//
// - WebView2 (what Windows users get): the Microsoft Edge WebView2 control, found and loaded
//   without Microsoft's loader (platform/webview2_runtime.h); page→host through the web-message
//   channel, host→page through ExecuteScript.
// - Browser host: the same native window, but the page is served on 127.0.0.1 to a real
//   browser (ui/browser_host.h); page→host is an HTTP POST, host→page server-sent events.
//   Chosen for the whole process by SelectBrowserHost (the "/BROWSER_HOST" switch).
//
// Threads: Create, Run and every operation marked "window thread" belong to the thread that
// created the host; Dispatch is the one way in from other threads.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace halvex::ui {

struct WebViewOptions {
  bool debug = false;           // developer tools and the default context menu
  bool autoFocus = true;        // the page takes the keyboard focus with the window
  std::string userDataFolder;   // WebView2 profile folder; empty: the default
  std::string title;
  int width = 0;                // pixels at 96 DPI, scaled to the window's DPI
  int height = 0;
  bool center = false;          // centred on the primary screen, else placed by the system
};

// The host side of a bound page function: one text in, one text out, on the window thread.
using BoundFunction = std::function<std::string(std::string_view)>;

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;

  virtual HWND NativeHandle() const = 0;
  // Window thread. Makes `window[name](text)` a page function returning a promise of the text
  // `fn` returns. Must come before SetHtml.
  virtual Status Bind(std::string_view name, BoundFunction fn) = 0;
  // Window thread. A script run at the creation of every document, before the page's own.
  virtual Status Init(std::string_view script) = 0;
  // Window thread. Loads the document.
  virtual Status SetHtml(std::string_view html) = 0;
  // Window thread. Evaluates the script in the page; the result is not waited for.
  virtual Status Eval(std::string_view script) = 0;
  // Window thread. Resizes the window's client area (pixels at 96 DPI).
  virtual void Resize(int width, int height) = 0;
  // Any thread. Runs fn on the window thread; refused once the loop has ended.
  virtual Status Dispatch(std::move_only_function<void()> fn) = 0;
  // Window thread. Runs the message loop until Terminate or the window is destroyed; then
  // refuses further dispatches and releases the page.
  virtual void Run() = 0;
  // Window thread. Ends the message loop.
  virtual void Terminate() = 0;
};

// Where the browser host announces a window's address (with its token), for a person or a
// script to open it: the addresses are printed on the console and, when addressFile is set,
// appended to that file, one line per window.
struct BrowserHostSettings {
  std::string addressFile;
};

// Makes every window of this process a browser-host window. Called once, at start, before the
// first window exists (the entry calls it for the "/BROWSER_HOST" switch).
void SelectBrowserHost(BrowserHostSettings settings);
bool BrowserHostSelected();

// Creates the native window and its page host with the backend selected for the process, on
// the calling thread (which then owns it). A WebView2 host fails when the runtime is missing
// or does not start.
Result<std::unique_ptr<WebViewHost>> CreateWebViewHost(const WebViewOptions& options);

// The two backends, for tests that want one explicitly.
Result<std::unique_ptr<WebViewHost>> CreateWebView2Host(const WebViewOptions& options);
Result<std::unique_ptr<WebViewHost>> CreateBrowserHost(const WebViewOptions& options,
                                                       const BrowserHostSettings& settings);

}  // namespace halvex::ui
