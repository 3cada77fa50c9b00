// The platform's ceiling for download + verify: a minimal synchronous WinHTTP read loop
// (64 KiB reads, each written to the file at once) followed by a BCrypt SHA-512 pass over the
// file, with no threads, cancellation or progress. Prints one line per round in the format of
// download_bench:
//   round <n> bytes <size> download_ms <t> verify_ms <t> cpu_ms <t> total_ms <t>
// (cpu_ms: processor time of the whole process, all threads, during the round)
// Usage: winhttp_ceiling.exe <url> <expected sha512 hex> <rounds>
#include <windows.h>
#include <bcrypt.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr DWORD kChunk = 64 * 1024;

bool download(const std::wstring& url, const std::wstring& dest, long long& bytes) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return false;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  const std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength + parts.dwExtraInfoLength);
  HINTERNET session = WinHttpOpen(L"ceiling", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  HINTERNET connect = WinHttpConnect(session, host.c_str(), parts.nPort, 0);
  HINTERNET request = WinHttpOpenRequest(connect, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  bool ok = request && WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
            WinHttpReceiveResponse(request, nullptr);
  HANDLE file = CreateFileW(dest.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::vector<char> buffer(kChunk);
  bytes = 0;
  while (ok) {
    DWORD got = 0;
    if (!WinHttpReadData(request, buffer.data(), kChunk, &got)) ok = false;
    if (!ok || got == 0) break;
    DWORD written = 0;
    ok = WriteFile(file, buffer.data(), got, &written, nullptr) && written == got;
    bytes += got;
  }
  CloseHandle(file);
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);
  return ok;
}

bool sha512Hex(const std::wstring& path, std::string& hex) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA512_ALGORITHM, nullptr, 0))) return false;
  BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  std::vector<unsigned char> buffer(kChunk);
  DWORD got = 0;
  while (ReadFile(file, buffer.data(), kChunk, &got, nullptr) && got > 0) BCryptHashData(hash, buffer.data(), got, 0);
  CloseHandle(file);
  unsigned char digest[64];
  BCryptFinishHash(hash, digest, sizeof(digest), 0);
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  hex.clear();
  for (unsigned char b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return true;
}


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
    std::fprintf(stderr, "usage: winhttp_ceiling <url> <sha512> <rounds>\n");
    return 2;
  }
  const std::wstring url = argv[1];
  std::string want;
  for (const wchar_t* p = argv[2]; *p; ++p) want += static_cast<char>(*p);
  const int rounds = _wtoi(argv[3]);
  wchar_t tmp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, tmp);
  const std::wstring dest = std::wstring(tmp) + L"halvex-bench-ceiling.bin";
  using Clock = std::chrono::steady_clock;
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (int r = 1; r <= rounds; ++r) {
    const double cpu0 = processCpuMs();
    const auto t0 = Clock::now();
    long long bytes = 0;
    if (!download(url, dest, bytes)) {
      std::fprintf(stderr, "download failed: %lu\n", GetLastError());
      return 1;
    }
    const auto t1 = Clock::now();
    std::string got;
    if (!sha512Hex(dest, got) || got != want) {
      std::fprintf(stderr, "verify failed\n");
      return 1;
    }
    const auto t2 = Clock::now();
    std::printf("round %d bytes %lld download_ms %.1f verify_ms %.1f cpu_ms %.1f total_ms %.1f\n", r, bytes,
                ms(t1 - t0), ms(t2 - t1), processCpuMs() - cpu0, ms(t2 - t0));
    std::fflush(stdout);
  }
  DeleteFileW(dest.c_str());
  return 0;
}
