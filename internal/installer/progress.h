// One progress event of an operation, the step words it may carry, and how flows report:
// emit offers the event to the operation's bounded queue without ever waiting and logs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bounded_queue.h"

namespace halvex::installer {

struct Progress {
  std::string Step;            // one of the step words below
  double Pct = 0;              // overall completion, 0 to 100
  std::string Message;         // one line for the user
  bool Downloading = false;    // byte-counting events of an Agent download
  std::int64_t BytesDone = 0;  // download events only
  std::int64_t BytesTotal = 0; // download events only; -1 when the server declared no length
  std::string RootPassword;    // only on the final "done" event of an Agent install; never logged
};

inline constexpr std::string_view kStepPrepare = "prepare";
inline constexpr std::string_view kStepFetch = "fetch";
inline constexpr std::string_view kStepVerify = "verify";
inline constexpr std::string_view kStepDownload = "download";
inline constexpr std::string_view kStepConfig = "config";
inline constexpr std::string_view kStepFirewall = "firewall";
inline constexpr std::string_view kStepService = "service";
inline constexpr std::string_view kStepRegistry = "registry";
inline constexpr std::string_view kStepCleanup = "cleanup";
inline constexpr std::string_view kStepDone = "done";  // last event of a successful flow, always 100 %

inline constexpr std::size_t kProgressQueueCapacity = 32;

using ProgressQueue = platform::BoundedQueue<Progress>;

// Offers one event without waiting (a full queue drops it and the flow carries on) and writes
// an INFO record with the message and the attributes "step" and "pct" only, whether or not the
// event was queued.
void emit(ProgressQueue& progress, std::string_view step, double pct, std::string_view message,
          bool downloading = false, std::int64_t bytesDone = 0, std::int64_t bytesTotal = 0,
          std::string_view rootPassword = {});

// A byte count for download messages: "?" when unknown (negative), "1023 B", "1.0 KB", "1.0 MB".
std::string fmtBytes(std::int64_t count);

}  // namespace halvex::installer
