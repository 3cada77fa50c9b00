// Making the Microsoft Edge WebView2 runtime ready before a window opens: detect it, and when
// it is missing download Microsoft's Evergreen bootstrapper (its address is the
// WebView2Bootstrapper endpoint setting), check its Authenticode signature and run it silently.
//
//   auto st = installer::EnsureWebView2([&](int pct, std::string_view msg) { splash.SetMessage(msg); });
//
// Nothing is kept between calls: every call detects afresh. The bootstrapper goes into a new
// "halvex-wv2-<random>" folder in the user's temporary directory, removed on every way out.
#pragma once

#include <functional>
#include <string_view>

#include "platform/error.h"

namespace halvex::installer {

// (percent 0..100, message); called on the caller's thread.
using WebView2Progress = std::function<void(int percent, std::string_view message)>;

// Succeeds when the runtime is present afterwards. Failures, outermost first:
//   "create temp dir: …", "download WebView2 bootstrapper: …",
//   "WebView2 setup failed: …\n<bootstrapper output>",
//   "WebView2 runtime installation completed but runtime is still not detected".
Status EnsureWebView2(const WebView2Progress& progress = nullptr);

// True when one of the runtime's EdgeUpdate registration keys exists (machine hive first).
bool isWebView2Installed();

// GETs the bootstrapper address into `destPath` in 32 KiB chunks, reporting
// (bytes × 60 ÷ length, "Downloading WebView2 bootstrapper… N KB") after each chunk when the
// server declared a length, then verifies the file's Authenticode signature.
Status downloadBootstrapper(std::string_view destPath, const WebView2Progress& progress);

// The download progress of one chunk: bytes × 60 ÷ length (integer division).
int bootstrapperPercent(std::int64_t bytes, std::int64_t length);

}  // namespace halvex::installer
