#include "installer/download.h"

#include <chrono>
#include <vector>

#include "installer/release.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/url.h"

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

  // An address that is not one never becomes a request.
  if (auto address = platform::http::ParseAddress(url); !address) return Wrap(address.error(), "build request");
  auto client = platform::http::Client::Create({.userAgent = std::string(kToolboxUserAgent)});
  if (!client) return Wrap(client.error(), "build request");
  platform::http::RequestOptions options{.headers = {{"User-Agent", std::string(kToolboxUserAgent)},
                                                     {"Cache-Control", "no-cache"},
                                                     {"Pragma", "no-cache"}}};
  auto resp = client->Get(ctx, url, options);
  if (!resp) return Wrap(resp.error(), "HTTP GET");
  if (resp->StatusCode() != 200) return Failf("server returned {}", resp->StatusText());

  const std::string tmp = dest + ".download";
  auto file = platform::CreateForWrite(tmp);
  if (!file) return Wrap(file.error(), "create temp file");
  auto discard = [&] {
    file->reset();
    (void)platform::RemoveFile(tmp);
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
    if (auto st = platform::WriteAll(file->get(), std::string_view(buffer.data(), *n)); !st) {
      discard();
      return Wrap(st.error(), "write");
    }
    done += static_cast<std::int64_t>(*n);
    if (onProgress && Clock::now() - lastReport > std::chrono::milliseconds(100)) {
      onProgress(done, total);
      lastReport = Clock::now();
    }
  }
  resp->Close();
  file->reset();
  if (onProgress) onProgress(done, total);
  // Every placement failure reads "rename tmp → dest: cause", whichever stage failed.
  if (auto failed = platform::ReplaceWithTempFile(tmp, dest)) {
    return std::unexpected(Error::WrapText(failed->error, renameMessage(tmp, dest, failed->error)));
  }
  return {};
}

}  // namespace halvex::installer
