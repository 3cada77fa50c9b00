// Times Download + VerifyHash of one file, several rounds, and prints one line per round:
//   round <n> bytes <size> download_ms <t> verify_ms <t> cpu_ms <t> total_ms <t>
// (cpu_ms: processor time of the whole process, all threads, during the round)
// Usage: download_bench.exe <url> <expected sha512 hex> <rounds>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "installer/download.h"
#include "installer/verify.h"
#include "platform/utf.h"

namespace {

// Processor time of this process so far (all threads, user and kernel), in milliseconds.
double processCpuMs() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ms = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
  };
  return ms(kernel) + ms(user);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: download_bench <url> <sha512> <rounds>\n");
    return 2;
  }
  const std::string url = halvex::platform::ToUtf8Lossy(argv[1]);
  const std::string hash = halvex::platform::ToUtf8Lossy(argv[2]);
  const int rounds = _wtoi(argv[3]);
  wchar_t tmp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, tmp);
  const std::string dest = halvex::platform::ToUtf8Lossy(tmp) + "halvex-bench\\large.bin";
  using Clock = std::chrono::steady_clock;
  for (int r = 1; r <= rounds; ++r) {
    const double cpu0 = processCpuMs();
    const auto t0 = Clock::now();
    std::int64_t bytes = 0;
    auto dl = halvex::installer::Download(halvex::Context::Background(), url, dest,
                                          [&](std::int64_t done, std::int64_t) { bytes = done; });
    const auto t1 = Clock::now();
    if (!dl) {
      std::fprintf(stderr, "download: %s\n", dl.error().Message().c_str());
      return 1;
    }
    auto ok = halvex::installer::VerifyHash(dest, hash);
    const auto t2 = Clock::now();
    if (!ok) {
      std::fprintf(stderr, "verify: %s\n", ok.error().Message().c_str());
      return 1;
    }
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("round %d bytes %lld download_ms %.1f verify_ms %.1f cpu_ms %.1f total_ms %.1f\n", r,
                static_cast<long long>(bytes), ms(t1 - t0), ms(t2 - t1), processCpuMs() - cpu0, ms(t2 - t0));
    std::fflush(stdout);
  }
  DeleteFileW(halvex::platform::ToUtf16Lossy(dest).c_str());
  return 0;
}
