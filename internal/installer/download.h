// Fetches a file over HTTPS to a destination: streamed to "<dest>.download" with progress,
// honouring cancellation, and put in place only when complete. A destination that cannot be
// deleted (in use) is moved aside to "<dest>.old" first. Nothing is verified here; callers
// check digests and signatures afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::installer {

// (bytes written so far, declared total or -1). Called on the downloading thread, at most
// every 100 ms, plus once at the end.
using DownloadProgress = std::function<void(std::int64_t done, std::int64_t total)>;

Status Download(const Context& ctx, std::string_view url, std::string_view destPath,
                const DownloadProgress& onProgress = nullptr);

}  // namespace halvex::installer
