// The stand-in WebView2 runtime (tests/fixtures/stand_in_webview2) registered for the product's
// loader exactly as the real runtime registers itself, and its journal.
#pragma once

#include <string>
#include <vector>

namespace halvex::test {

// Registers the stand-in under HKLM (EdgeUpdate "pv" and "location") for its lifetime. The DLL
// is copied once per process into a runtime folder under the temp directory; once the product
// has loaded it, it stays loaded.
class StandInWebView2 {
 public:
  StandInWebView2();
  ~StandInWebView2();
  StandInWebView2(const StandInWebView2&) = delete;
  StandInWebView2& operator=(const StandInWebView2&) = delete;

  static std::string ClientDllPath();
  // The journal's lines since the last Clear (empty before the product loaded the DLL).
  static std::vector<std::string> Journal();
  static void Clear();
  // Delivers a page message to the web view as the runtime would (any thread).
  static bool PostWebMessage(const std::string& source, const std::string& text);
};

// Removes every registration of the runtime (all four keys) for its lifetime and restores
// nothing: tests that need a runtime register the stand-in.
void RemoveWebView2Registrations();

}  // namespace halvex::test
