#include "ui/webview_host.h"

#include <mutex>
#include <optional>

namespace halvex::ui {

namespace {

std::mutex selectionMu;
std::optional<BrowserHostSettings> browserHost;

}  // namespace

void SelectBrowserHost(BrowserHostSettings settings) {
  std::lock_guard lock(selectionMu);
  browserHost = std::move(settings);
}

bool BrowserHostSelected() {
  std::lock_guard lock(selectionMu);
  return browserHost.has_value();
}

Result<std::unique_ptr<WebViewHost>> CreateWebViewHost(const WebViewOptions& options) {
  std::optional<BrowserHostSettings> settings;
  {
    std::lock_guard lock(selectionMu);
    settings = browserHost;
  }
  if (settings) return CreateBrowserHost(options, *settings);
  return CreateWebView2Host(options);
}

}  // namespace halvex::ui
