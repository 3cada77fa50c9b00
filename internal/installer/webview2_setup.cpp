#include "installer/webview2_setup.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <system_error>

#include "installer/endpoints.h"
#include "installer/release.h"
#include "installer/verify.h"
#include "logging/log.h"
#include "platform/file.h"
#include "platform/hidden_cmd.h"
#include "platform/http.h"
#include "platform/utf.h"
#include "platform/webview2_runtime.h"

namespace halvex::installer {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 32 * 1024;
constexpr std::string_view kBootstrapperName = "MicrosoftEdgeWebview2Setup.exe";

void report(const WebView2Progress& progress, int pct, std::string_view msg) {
  if (progress) progress(pct, msg);
}

// A new, empty "halvex-wv2-<random>" folder in the user's temporary directory.
Result<fs::path> makeTempDir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return Fail("temporary directory: " + ec.message());
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    fs::path dir = base / fs::path(platform::ToUtf16Lossy(fmt::format("halvex-wv2-{:016x}", r)));
    if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return FailWin32("CreateDirectoryW");
  }
  return Fail("no unused name");
}

// Removes the folder and what is in it when it goes out of scope.
class TempDirGuard {
 public:
  explicit TempDirGuard(fs::path dir) : dir_(std::move(dir)) {}
  ~TempDirGuard() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec) LogWarn("EnsureWebView2: remove temp dir", {{"dir", platform::ToUtf8Lossy(dir_.native())}, {"err", ec.message()}});
  }
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;

 private:
  fs::path dir_;
};

}  // namespace

int bootstrapperPercent(std::int64_t bytes, std::int64_t length) {
  return length > 0 ? static_cast<int>(bytes * 60 / length) : 0;
}

bool isWebView2Installed() { return platform::wv2::RuntimeKeyPresent(); }

Status downloadBootstrapper(std::string_view destPath, const WebView2Progress& progress) {
  auto client = platform::http::Client::Create({.userAgent = std::string(kToolboxUserAgent)});
  if (!client) return std::unexpected(client.error());
  // No time limit and any status: whatever body arrives is saved, and the signature check
  // below is what rejects an error page.
  auto resp = client->Get(Context::Background(), Endpoint(EndpointId::WebView2Bootstrapper));
  if (!resp) return std::unexpected(resp.error());

  {
    auto file = platform::CreateForWrite(destPath, 0);
    if (!file) return Wrap(file.error(), "create bootstrapper file");
    const std::int64_t length = resp->ContentLength().value_or(-1);
    std::int64_t done = 0;
    std::array<char, kChunk> buffer;
    for (;;) {
      auto n = resp->Read(buffer);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (auto st = platform::WriteAll(file->get(), std::string_view(buffer.data(), *n)); !st) {
        return Wrap(st.error(), "write bootstrapper file");
      }
      done += static_cast<std::int64_t>(*n);
      if (progress && length > 0) {
        progress(bootstrapperPercent(done, length), fmt::format("Downloading WebView2 bootstrapper… {} KB", done / 1024));
      }
    }
  }
  resp->Close();
  return VerifyAuthenticode(destPath);
}

Status EnsureWebView2(const WebView2Progress& progress) {
  if (isWebView2Installed()) {
    report(progress, 100, "WebView2 runtime already installed");
    return {};
  }
  report(progress, 0, "WebView2 runtime not found — downloading bootstrapper…");

  auto dir = makeTempDir();
  if (!dir) return Wrap(dir.error(), "create temp dir");
  TempDirGuard removeDir(*dir);
  const std::string exe = platform::ToUtf8Lossy((*dir / platform::ToUtf16Lossy(kBootstrapperName)).native());

  if (auto st = downloadBootstrapper(exe, progress); !st) return Wrap(st.error(), "download WebView2 bootstrapper");

  report(progress, 80, "Installing WebView2 runtime…");
  LogInfo("EnsureWebView2: run bootstrapper", {{"exe", exe}});
  platform::HiddenCommand cmd = platform::HiddenCmd(exe, {"/silent", "/install"});
  auto out = platform::RunHidden(cmd);
  if (!out || out->exitCode != 0) {
    Error cause = out ? Error(fmt::format("exit status {}", out->exitCode)) : out.error();
    const std::string output = out ? out->combined : std::string();
    return std::unexpected(
        Error::WrapText(cause, fmt::format("WebView2 setup failed: {}\n{}", cause.Message(), output)));
  }

  if (!isWebView2Installed()) return Fail("WebView2 runtime installation completed but runtime is still not detected");
  report(progress, 100, "WebView2 runtime installed successfully");
  return {};
}

}  // namespace halvex::installer
