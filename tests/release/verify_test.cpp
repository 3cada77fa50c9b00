#include "installer/verify.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system_dll.h"
#include "platform/utf.h"
#include "support/stand_ins.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

// SHA-512 of "abc" in base64, standard and URL-safe (the standard form holds "+" and "/").
constexpr const char* kAbcSha512Std =
    "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";
constexpr const char* kAbcSha512Url =
    "3a81oZNherrMQXNJriBBMRLm-k6JqX6iCp7u5ktV05ohkpkqJ0_BqDa6PCOj_uu9RU1EI2Q86A4qmslPpUyknw";
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbcSha512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string message(const Status& st) { return st ? "<ok>" : st.error().Message(); }

// Bytes i % 251 for i in [0, size): a pattern that no chunk size lines up with.
void writePattern(const std::string& path, size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
  test::WriteTextFile(path, data);
}

class DigestTest : public ::testing::Test {
 protected:
  std::string file(std::string_view name, std::string_view content) {
    const std::string path = dir_.file(name);
    test::WriteTextFile(path, content);
    return path;
  }
  test::TempDir dir_{"verify"};
};

TEST_F(DigestTest, KnownVectors) {
  const struct {
    const char* what;
    std::string path;
    const char* sha256;
    const char* sha512;
  } cases[] = {
      {"empty", file("empty.bin", ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", file("abc.txt", "abc"), kAbcSha256, kAbcSha512},
      {"5 MiB and a bit, read in many chunks",
       [&] {
         writePattern(dir_.file("big.bin"), 5 * 1024 * 1024 + 123);
         return dir_.file("big.bin");
       }(),
       "0628356cd8d3d1f66cdf957c650b16d574aa59c556037ab29cd9c4acdce89278",
       "041a52d06db407743f9d61d7b47a6ac2d2f9a1154183ad0db159da36b0e3a9850fae4d0640f9f6a8e8f113a66d59a308746a7eedd9f9300258a634ab4034134c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HashFileSHA256(c.path).value_or("<error>"), c.sha256);
    EXPECT_EQ(HashFile(c.path).value_or("<error>"), c.sha512);
    auto raw = HashFileSHA512Raw(c.path);
    ASSERT_TRUE(raw);
    std::string rawHex;
    for (std::uint8_t b : *raw) rawHex += fmt::format("{:02x}", b);
    EXPECT_EQ(rawHex, c.sha512);

    EXPECT_EQ(message(VerifySHA256(c.path, c.sha256)), "<ok>");
    EXPECT_EQ(message(VerifySHA256(c.path, upper(c.sha256))), "<ok>") << "upper-case hex matches";
    EXPECT_EQ(message(VerifyHash(c.path, c.sha512)), "<ok>");
    EXPECT_EQ(message(VerifyHash(c.path, upper(c.sha512))), "<ok>");
  }
}

TEST_F(DigestTest, HexMismatchesAndTheirMessages) {
  const std::string abc = file("abc.txt", "abc");
  const std::string got256 = kAbcSha256;
  const std::string got512 = kAbcSha512;
  const struct {
    const char* what;
    std::string want;
  } cases[] = {
      {"trailing blank is not trimmed", got256 + " "},
      {"leading blank", " " + got256},
      {"empty never passes", ""},
      {"another digest", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"a prefix of the digest", got256.substr(0, 63)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(VerifySHA256(abc, c.want)), "SHA-256 mismatch:\n  got:  " + got256 + "\n  want: " + c.want)
        << c.what;
  }
  EXPECT_EQ(message(VerifyHash(abc, "")), "SHA-512 mismatch:\n  got:  " + got512 + "\n  want: ");
  EXPECT_EQ(message(VerifyHash(abc, upper(got512) + " ")),
            "SHA-512 mismatch:\n  got:  " + got512 + "\n  want: " + upper(got512) + " ")
      << "want is reported as given, got in lower case";
}

TEST_F(DigestTest, Base64Sha512) {
  const std::string abc = file("abc.txt", "abc");
  const std::string std64 = kAbcSha512Std;
  const std::string noPad = std64.substr(0, std64.size() - 2);
  const struct {
    const char* what;
    std::string want;
    std::string result;
  } cases[] = {
      {"standard, padded", std64, "<ok>"},
      {"surrounding blanks and line breaks", "  \r\n" + std64 + "\n\t ", "<ok>"},
      {"URL-safe without padding", kAbcSha512Url, "<ok>"},
      // Length 86 fails the padded decoder; "+" is not in the URL-safe alphabet (byte 24).
      {"standard without its padding", noPad, "decode sha512: illegal base64 data at input byte 24"},
      {"not base64 at all", "???", "decode sha512: illegal base64 data at input byte 0"},
      {"empty decodes to nothing", "", "SHA-512 mismatch for abc.txt"},
      {"decodes to fewer than 64 bytes", "AAAA", "SHA-512 mismatch for abc.txt"},
      {"digest of other content",
       "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==",
       "SHA-512 mismatch for abc.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(VerifySHA512Base64(abc, c.want)), c.result) << c.what;
}

TEST(Base64Decoders, PaddingAndAlphabets) {
  EXPECT_EQ(decodeBase64Std("YWJj").value_or(std::vector<std::uint8_t>{}), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(decodeBase64Std("YWI=").value_or(std::vector<std::uint8_t>{}), (std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(decodeBase64Std("YQ==").value_or(std::vector<std::uint8_t>{}), (std::vector<std::uint8_t>{'a'}));
  EXPECT_EQ(decodeBase64RawUrl("YQ").value_or(std::vector<std::uint8_t>{}), (std::vector<std::uint8_t>{'a'}));
  EXPECT_EQ(decodeBase64RawUrl("-_8").value_or(std::vector<std::uint8_t>{}), (std::vector<std::uint8_t>{0xfb, 0xff}));
  for (const char* bad : {"YQ", "YQ=", "Y===", "YQ=a", "-_8=", "YW Jj"}) EXPECT_FALSE(decodeBase64Std(bad)) << bad;
  for (const char* bad : {"YQ==", "Y", "+/8", "YW Jj"}) EXPECT_FALSE(decodeBase64RawUrl(bad)) << bad;
}

TEST_F(DigestTest, MissingFileErrorsKeepTheOpenError) {
  const std::string missing = dir_.file("missing.exe");
  auto hash = HashFileSHA256(missing);
  ASSERT_FALSE(hash);
  EXPECT_TRUE(hash.error().Is(Error::Kind::NotFound));
  EXPECT_TRUE(hash.error().Message().starts_with("open " + missing + ": ")) << hash.error().Message();
  const std::string openError = hash.error().Message();

  EXPECT_EQ(message(VerifySHA256(missing, kAbcSha256)), "compute sha256: " + openError);
  EXPECT_EQ(message(VerifyHash(missing, kAbcSha512)), "compute hash: " + openError);
  EXPECT_EQ(message(VerifySHA512Base64(missing, kAbcSha512Std)), "compute hash: " + openError);
  EXPECT_EQ(HashFile(missing).error().Message(), openError);
  EXPECT_EQ(HashFileSHA512Raw(missing).error().Message(), openError);
  EXPECT_TRUE(message(VerifySHA512Base64(missing, "?")).starts_with("decode sha512: "))
      << "the expected value is decoded before the file is read";
}

TEST_F(DigestTest, PathWithZeroCharacterIsRefusedBeforeAnyCall) {
  const std::string abc = file("abc.txt", "abc");
  const std::string bad = abc + std::string(1, '\0') + "ignored";
  EXPECT_FALSE(HashFileSHA256(bad)) << "the part before the zero names another file";
  EXPECT_FALSE(VerifyAuthenticode(bad));
}

// --- Signatures ---

using PowerShellStandIn = test::StandInPowerShell;

TEST(AuthenticodeSubject, CommandQuotesThePath) {
  EXPECT_EQ(authenticodeSubjectScript("C:\\Users\\O'Neil\\Downloads\\it's.exe"),
            "(Get-AuthenticodeSignature -LiteralPath 'C:\\Users\\O''Neil\\Downloads\\it''s.exe')"
            ".SignerCertificate.Subject");
  // A typographic apostrophe ends a single-quoted string in PowerShell just as ' does.
  EXPECT_EQ(authenticodeSubjectScript("C:\\Users\\O\u2019Brien\\a.exe"),
            "(Get-AuthenticodeSignature -LiteralPath 'C:\\Users\\O\u2019\u2019Brien\\a.exe')"
            ".SignerCertificate.Subject");
  const platform::HiddenCommand cmd = authenticodeSubjectCmd("C:\\a.exe");
  EXPECT_EQ(cmd.program, "powershell.exe");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                                "(Get-AuthenticodeSignature -LiteralPath 'C:\\a.exe')"
                                                ".SignerCertificate.Subject"}));
  const platform::ProcessAttributes hidden = platform::HiddenCmdAttr();
  EXPECT_EQ(cmd.attributes.showWindow, hidden.showWindow);
  EXPECT_EQ(cmd.attributes.startupFlags, hidden.startupFlags);
}

TEST(AuthenticodeSubject, RunsPowerShellAndReadsItsAnswer) {
  PowerShellStandIn ps;
  const std::string path = "C:\\Temp\\it's here.exe";

  ps.answer("  CN=Tessor Software GmbH, O=Tessor Software GmbH, C=DE\r\n", 0, "a warning on stderr");
  auto subject = authenticodeSubject(path);
  ASSERT_TRUE(subject) << subject.error().Message();
  EXPECT_EQ(*subject, "CN=Tessor Software GmbH, O=Tessor Software GmbH, C=DE") << "trimmed, stdout only";
  EXPECT_EQ(ps.calls(),
            "call\narg: -NoProfile\narg: -NonInteractive\narg: -Command\n"
            "arg: (Get-AuthenticodeSignature -LiteralPath 'C:\\Temp\\it''s here.exe').SignerCertificate.Subject\n");

  ps.answer(" \r\n");
  EXPECT_EQ(authenticodeSubject(path).error().Message(), "Authenticode subject empty");

  ps.answer("CN=x", 3);
  EXPECT_EQ(authenticodeSubject(path).error().Message(), "read Authenticode subject: exit status 3");
}

TEST(VerifyPublisher, RuleWithTheSystemStepsStubbed) {
  const Status valid;
  const Status invalid = std::unexpected(Error("WinVerifyTrust failed: 0x800B0100"));
  const Result<std::string> capsSubject = "CN=TESSOR SOFTWARE GMBH, O=TESSOR SOFTWARE GMBH";
  const Result<std::string> otherSubject = "CN=Someone \"Else\", O=Elsewhere";
  const Result<std::string> subjectError = std::unexpected(Error("Authenticode subject empty"));
  const struct {
    const char* what;
    Status signature;
    std::string want;
    Result<std::string> subject;
    bool queried;
    std::string result;
  } cases[] = {
      {"invalid signature: publisher never queried", invalid, "Tessor", capsSubject, false,
       "WinVerifyTrust failed: 0x800B0100"},
      {"blank expectation: signature only", valid, "  \t", otherSubject, false, "<ok>"},
      {"case-insensitive substring", valid, "Tessor", capsSubject, true, "<ok>"},
      {"expectation is trimmed", valid, " tessor software ", capsSubject, true, "<ok>"},
      {"other publisher", valid, " Tessor ", otherSubject, true,
       "unexpected publisher \"CN=Someone \\\"Else\\\", O=Elsewhere\" (want substring \"Tessor\")"},
      {"subject error unchanged", valid, "Tessor", subjectError, true, "Authenticode subject empty"},
  };
  for (const auto& c : cases) {
    bool queried = false;
    const Status st = verifyPublisherWith(
        "C:\\x.exe", c.want, [&](std::string_view) { return c.signature; },
        [&](std::string_view) {
          queried = true;
          return c.subject;
        });
    EXPECT_EQ(message(st), c.result) << c.what;
    EXPECT_EQ(queried, c.queried) << c.what;
  }
}

TEST(Authenticode, UnsignedFileFailsWithTheTrustCodeAndPowerShellIsNotAsked) {
  test::TempDir dir("unsigned");
  const std::string exe = dir.file("unsigned.exe");
  test::CopyFileOrFail(test::FixturePath("signed_subject.exe"), exe);
  EXPECT_EQ(message(VerifyAuthenticode(exe)), "WinVerifyTrust failed: 0x800B0100");  // TRUST_E_NOSIGNATURE

  PowerShellStandIn ps;
  ps.answer("CN=Tessor Software GmbH");
  EXPECT_EQ(message(VerifyAuthenticodePublisher(exe, "Tessor")), "WinVerifyTrust failed: 0x800B0100");
  EXPECT_EQ(ps.calls(), "") << "no publisher query for an unsigned file";
}

// Adds the build's throwaway test root to the machine's trusted roots for one test.
class TrustedTestRoot {
 public:
  TrustedTestRoot() {
    const std::string der = test::ReadTextFile(test::FixturePath("signed_subject_root.cer"));
    store_ = certOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store_ == nullptr || der.empty()) return;
    certAddEncoded(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                   static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &cert_);
  }
  ~TrustedTestRoot() {
    if (cert_ != nullptr) certDelete(cert_);  // frees the context too
    if (store_ != nullptr) certCloseStore(store_, 0);
  }
  bool ok() const { return cert_ != nullptr; }

 private:
  static inline const platform::SystemFunction<decltype(&CertOpenStore)> certOpenStore{L"crypt32.dll",
                                                                                      "CertOpenStore"};
  static inline const platform::SystemFunction<decltype(&CertAddEncodedCertificateToStore)> certAddEncoded{
      L"crypt32.dll", "CertAddEncodedCertificateToStore"};
  static inline const platform::SystemFunction<decltype(&CertDeleteCertificateFromStore)> certDelete{
      L"crypt32.dll", "CertDeleteCertificateFromStore"};
  static inline const platform::SystemFunction<decltype(&CertCloseStore)> certCloseStore{L"crypt32.dll",
                                                                                        "CertCloseStore"};
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
};

TEST(Authenticode, SignedFileFromATrustedRoot) {
  test::TempDir dir("signed");
  const std::string signedExe = dir.file("signed.exe");
  test::CopyFileOrFail(test::FixturePath("signed_subject_signed.exe"), signedExe);

  // Windows accepts the signature only once its root is trusted. Wine 8 does not check the
  // root at all (an untrusted root passes too), but it does check the digest, below.
  TrustedTestRoot root;
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(message(VerifyAuthenticode(signedExe)), "<ok>");

  PowerShellStandIn ps;
  ps.answer("CN=TESSOR SOFTWARE GMBH Test Signing, O=Tessor Software GmbH, C=DE\r\n");
  EXPECT_EQ(message(VerifyAuthenticodePublisher(signedExe, "Tessor")), "<ok>");
  EXPECT_EQ(message(VerifyAuthenticodePublisher(signedExe, "Contoso")),
            "unexpected publisher \"CN=TESSOR SOFTWARE GMBH Test Signing, O=Tessor Software GmbH, C=DE\" "
            "(want substring \"Contoso\")");

  // One changed byte inside the signed content breaks the signature.
  std::string bytes = test::ReadTextFile(signedExe);
  ASSERT_GT(bytes.size(), 2048u);
  bytes[1024] = static_cast<char>(bytes[1024] ^ 0x5a);
  const std::string tampered = dir.file("tampered.exe");
  test::WriteTextFile(tampered, bytes);
  EXPECT_EQ(message(VerifyAuthenticode(tampered)), "WinVerifyTrust failed: 0x80096010");  // TRUST_E_BAD_DIGEST
}

}  // namespace
}  // namespace halvex::installer
