#include "installer/download.h"

#include <windows.h>

#include <chrono>
#include <vector>

#include "installer/file_replace.h"
#include "installer/release.h"
#include "platform/handles.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/utf.h"

namespace halvex::installer {

namespace {

using Clock = std::chrono::steady_clock;

std::string renameMessage(const std::string& tmp, std::string_view dest, const Error& cause) {
  return fmt::format("rename {} → {}: {}", tmp, dest, cause.Message());
}

}  // namespace

Status Download(const Context& ctx, std::string_view url, std::string_view destPath,
                const DownloadProgress& onProgress) {
  const std::string dest(destPath);
  if (auto st = platform::CreateDirectories(platform::PathDir(dest)); !st) return Wrap(st.error(), "create directory");

  auto client = platform::http::Client::Create({.userAgent = std::string(kToolboxUserAgent)});
  if (!client) return Wrap(client.error(), "build request");
  platform::http::RequestOptions options{.headers = {{"User-Agent", std::string(kToolboxUserAgent)},
                                                     {"Cache-Control", "no-cache"},
                                                     {"Pragma", "no-cache"}}};
  auto resp = client->Get(ctx, url, options);
  if (!resp) {
    // A request that never got off the ground for a malformed address is a build failure.
    if (!resp.error().Win32Code() && !ctx.Done()) return Wrap(resp.error(), "build request");
    return Wrap(resp.error(), "HTTP GET");
  }
  if (resp->StatusCode() != 200) return Failf("server returned {}", resp->StatusText());

  const std::string tmp = dest + ".download";
  const std::wstring wtmp = platform::ToUtf16Lossy(tmp);
  platform::UniqueFile file(CreateFileW(wtmp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Wrap(Error::LastWin32(""), "create temp file");
  auto discard = [&] {
    file.reset();
    DeleteFileW(wtmp.c_str());
  };

  const std::int64_t total = resp->ContentLength().value_or(-1);
  std::int64_t done = 0;
  auto lastReport = Clock::now();
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (auto err = ctx.Err()) {
      discard();
      return std::unexpected(*err);
    }
    auto n = resp->Read(buffer);
    if (!n) {
      discard();
      return Wrap(n.error(), "read");
    }
    if (*n == 0) break;
    DWORD written = 0;
    if (!WriteFile(file.get(), buffer.data(), static_cast<DWORD>(*n), &written, nullptr) || written != *n) {
      Error err = Error::LastWin32("");
      discard();
      return Wrap(err, "write");
    }
    done += static_cast<std::int64_t>(*n);
    if (onProgress && Clock::now() - lastReport > std::chrono::milliseconds(100)) {
      onProgress(done, total);
      lastReport = Clock::now();
    }
  }
  resp->Close();
  file.reset();
  if (onProgress) onProgress(done, total);
  // Every placement failure reads "rename tmp → dest: cause", whichever stage failed.
  if (auto failed = ReplaceWithTempFile(tmp, dest)) {
    return std::unexpected(Error::WrapText(failed->error, renameMessage(tmp, dest, failed->error)));
  }
  return {};
}

}  // namespace halvex::installer
