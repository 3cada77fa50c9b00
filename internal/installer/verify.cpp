#include "installer/verify.h"

#include <windows.h>
#include <bcrypt.h>
#include <softpub.h>
#include <wintrust.h>

#include <algorithm>

#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/system_dll.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace halvex::installer {

namespace {

using platform::SystemFunction;

// CNG and WinTrust are bound from the system directory at first use (never imported).
const SystemFunction<decltype(&BCryptOpenAlgorithmProvider)> bcryptOpenAlgorithmProvider(
    L"bcrypt.dll", "BCryptOpenAlgorithmProvider");
const SystemFunction<decltype(&BCryptCloseAlgorithmProvider)> bcryptCloseAlgorithmProvider(
    L"bcrypt.dll", "BCryptCloseAlgorithmProvider");
const SystemFunction<decltype(&BCryptCreateHash)> bcryptCreateHash(L"bcrypt.dll", "BCryptCreateHash");
const SystemFunction<decltype(&BCryptHashData)> bcryptHashData(L"bcrypt.dll", "BCryptHashData");
const SystemFunction<decltype(&BCryptFinishHash)> bcryptFinishHash(L"bcrypt.dll", "BCryptFinishHash");
const SystemFunction<decltype(&BCryptDestroyHash)> bcryptDestroyHash(L"bcrypt.dll", "BCryptDestroyHash");
const SystemFunction<decltype(&WinVerifyTrust)> winVerifyTrust(L"wintrust.dll", "WinVerifyTrust");

// Owners for the two CNG handles; their release functions come through the binder too.
struct AlgorithmTraits {
  using type = BCRYPT_ALG_HANDLE;
  static type empty() noexcept { return nullptr; }
  static void close(type h) noexcept { bcryptCloseAlgorithmProvider(h, 0); }
};
struct HashTraits {
  using type = BCRYPT_HASH_HANDLE;
  static type empty() noexcept { return nullptr; }
  static void close(type h) noexcept { bcryptDestroyHash(h); }
};
using UniqueAlgorithm = platform::UniqueResource<AlgorithmTraits>;
using UniqueHash = platform::UniqueResource<HashTraits>;

constexpr size_t kReadChunk = 64 * 1024;

std::unexpected<Error> cngFail(std::string_view call, NTSTATUS status) {
  const auto code = static_cast<std::uint32_t>(status);
  return std::unexpected(
      Error::WithCode({Error::SystemCode::Domain::NtStatus, code}, fmt::format("{} failed: 0x{:08X}", call, code)));
}

// Windows paths end at the first zero character, so one inside would name another file.
Result<std::wstring> widePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail("utf-16 conversion: path contains a zero character");
  return platform::ToUtf16(path);
}

// Streams the file through one CNG digest into out (whose size is the digest length).
Status digestFile(std::string_view path, const wchar_t* algorithm, std::uint8_t* out, ULONG outLen) {
  auto wpath = widePath(path);
  if (!wpath) return std::unexpected(wpath.error());
  platform::UniqueFile file(CreateFileW(wpath->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return FailWin32f("open {}", path);

  if (!bcryptOpenAlgorithmProvider || !bcryptCreateHash || !bcryptHashData || !bcryptFinishHash ||
      !bcryptDestroyHash || !bcryptCloseAlgorithmProvider) {
    return Fail("bcrypt.dll: digest functions unavailable");
  }
  UniqueAlgorithm alg;
  NTSTATUS st = bcryptOpenAlgorithmProvider(alg.put(), algorithm, nullptr, 0);
  if (!BCRYPT_SUCCESS(st)) return cngFail("BCryptOpenAlgorithmProvider", st);
  UniqueHash hash;
  st = bcryptCreateHash(alg.get(), hash.put(), nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(st)) return cngFail("BCryptCreateHash", st);

  std::vector<std::uint8_t> buf(kReadChunk);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      return FailWin32f("read {}", path);
    }
    if (got == 0) break;
    st = bcryptHashData(hash.get(), buf.data(), got, 0);
    if (!BCRYPT_SUCCESS(st)) return cngFail("BCryptHashData", st);
  }
  st = bcryptFinishHash(hash.get(), out, outLen, 0);
  if (!BCRYPT_SUCCESS(st)) return cngFail("BCryptFinishHash", st);
  return {};
}

std::string lowerHex(const std::uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

// ASCII case folding is enough for hex digits; anything else simply differs.
bool equalHexFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Six-bit value of a base64 character in the given alphabet, or -1.
int base64Value(char c, char c62, char c63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}

std::unexpected<Error> illegalBase64(size_t at) { return Failf("illegal base64 data at input byte {}", at); }

// Decodes the characters of one alphabet; text holds no padding here.
Result<std::vector<std::uint8_t>> decodeBase64Body(std::string_view text, char c62, char c63) {
  if (text.size() % 4 == 1) return illegalBase64(text.size() - 1);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = base64Value(text[i], c62, c63);
    if (v < 0) return illegalBase64(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> decodeBase64Std(std::string_view text) {
  if (text.size() % 4 != 0) return illegalBase64(text.size() - text.size() % 4);
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decodeBase64Body(text.substr(0, text.size() - pad), '+', '/');
}

Result<std::vector<std::uint8_t>> decodeBase64RawUrl(std::string_view text) {
  return decodeBase64Body(text, '-', '_');
}

Result<std::string> HashFileSHA256(std::string_view path) {
  std::array<std::uint8_t, 32> digest{};
  if (auto st = digestFile(path, BCRYPT_SHA256_ALGORITHM, digest.data(), digest.size()); !st) {
    return std::unexpected(st.error());
  }
  return lowerHex(digest.data(), digest.size());
}

Status VerifySHA256(std::string_view path, std::string_view want) {
  auto got = HashFileSHA256(path);
  if (!got) return Wrap(got.error(), "compute sha256");
  if (equalHexFold(*got, want)) return {};
  return Failf("SHA-256 mismatch:\n  got:  {}\n  want: {}", *got, want);
}

Result<std::array<std::uint8_t, 64>> HashFileSHA512Raw(std::string_view path) {
  std::array<std::uint8_t, 64> digest{};
  if (auto st = digestFile(path, BCRYPT_SHA512_ALGORITHM, digest.data(), digest.size()); !st) {
    return std::unexpected(st.error());
  }
  return digest;
}

Result<std::string> HashFile(std::string_view path) {
  auto raw = HashFileSHA512Raw(path);
  if (!raw) return std::unexpected(raw.error());
  return lowerHex(raw->data(), raw->size());
}

Status VerifyHash(std::string_view path, std::string_view want) {
  auto got = HashFile(path);
  if (!got) return Wrap(got.error(), "compute hash");
  if (equalHexFold(*got, want)) return {};
  return Failf("SHA-512 mismatch:\n  got:  {}\n  want: {}", *got, want);
}

Status VerifySHA512Base64(std::string_view path, std::string_view want) {
  const std::string_view text = platform::TrimSpace(want);
  auto decoded = decodeBase64Std(text);
  if (!decoded) {
    decoded = decodeBase64RawUrl(text);
    if (!decoded) return Wrap(decoded.error(), "decode sha512");
  }
  auto digest = HashFileSHA512Raw(path);
  if (!digest) return Wrap(digest.error(), "compute hash");
  if (decoded->size() == digest->size() && std::equal(decoded->begin(), decoded->end(), digest->begin())) return {};
  return Failf("SHA-512 mismatch for {}", platform::PathBase(path));
}

Status VerifyAuthenticode(std::string_view path) {
  auto wpath = widePath(path);
  if (!wpath) return std::unexpected(wpath.error());
  if (!winVerifyTrust) return Fail("wintrust.dll: WinVerifyTrust unavailable");

  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = wpath->c_str();
  file.hFile = nullptr;
  file.pgKnownSubject = nullptr;

  // The full structure of Windows 8 and later, which ends with the signature settings pointer
  // that the toolchain's header leaves out; it stays null (no signature settings).
  struct {
    WINTRUST_DATA data;
    void* pSignatureSettings;
  } trust{};
  trust.data.cbStruct = sizeof(trust);
  trust.data.pPolicyCallbackData = nullptr;
  trust.data.pSIPClientData = nullptr;
  trust.data.dwUIChoice = WTD_UI_NONE;
  trust.data.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.data.dwUnionChoice = WTD_CHOICE_FILE;
  trust.data.pFile = &file;
  trust.data.dwStateAction = 0;  // WTD_STATEACTION_IGNORE: no state kept, no close call
  trust.data.hWVTStateData = nullptr;
  trust.data.pwszURLReference = nullptr;
  trust.data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN | WTD_CACHE_ONLY_URL_RETRIEVAL;
  trust.data.dwUIContext = 0;
  trust.pSignatureSettings = nullptr;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG rc = winVerifyTrust(static_cast<HWND>(nullptr), &action, &trust.data);
  if (rc == 0) return {};
  // WinVerifyTrust answers with an HRESULT (TRUST_E_NOSIGNATURE and friends).
  const auto code = static_cast<std::uint32_t>(rc);
  return std::unexpected(
      Error::WithCode({Error::SystemCode::Domain::HResult, code}, fmt::format("WinVerifyTrust failed: 0x{:08X}", code)));
}


Status verifyPublisherWith(std::string_view path, std::string_view wantPublisher,
                           const std::function<Status(std::string_view)>& verify,
                           const std::function<Result<std::string>(std::string_view)>& subject) {
  if (auto st = verify(path); !st) return st;
  const std::string_view want = platform::TrimSpace(wantPublisher);
  if (want.empty()) return {};
  auto got = subject(path);
  if (!got) return std::unexpected(got.error());
  if (platform::ToLower(*got).find(platform::ToLower(want)) != std::string::npos) return {};
  return Failf("unexpected publisher {} (want substring {})", platform::QuoteText(*got), platform::QuoteText(want));
}

Status VerifyAuthenticodePublisher(std::string_view path, std::string_view wantPublisher) {
  return verifyPublisherWith(path, wantPublisher, VerifyAuthenticode, authenticodeSubject);
}

std::string authenticodeSubjectScript(std::string_view path) {
  return fmt::format("(Get-AuthenticodeSignature -LiteralPath {}).SignerCertificate.Subject",
                     platform::PowerShellQuote(path));
}

platform::HiddenCommand authenticodeSubjectCmd(std::string_view path) {
  platform::HiddenCommand cmd = platform::HiddenCmd(
      "powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", authenticodeSubjectScript(path)});
  cmd.capture = platform::OutputCapture::Separate;  // the subject is read from standard output only
  return cmd;
}

Result<std::string> authenticodeSubject(std::string_view path) {
  auto out = platform::RunHidden(authenticodeSubjectCmd(path));
  if (!out) return Wrap(out.error(), "read Authenticode subject");
  if (out->exitCode != 0) {
    return Wrap(Error(fmt::format("exit status {}", out->exitCode)), "read Authenticode subject");
  }
  const std::string_view subject = platform::TrimSpace(out->stdoutText);
  if (subject.empty()) return Fail("Authenticode subject empty");
  return std::string(subject);
}

}  // namespace halvex::installer
