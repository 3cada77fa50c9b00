// Checks of downloaded files before they are used: digests against the value the release
// source published, and for files that are run (installers, Toolbox updates) the Authenticode
// signature and the publisher named in it. Files are streamed through the digest, never
// loaded whole. Nothing here logs; callers wrap the errors for the user and delete the file
// after a failed check.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/hidden_cmd.h"

namespace halvex::installer {

// Lower-case hex SHA-256 (64 characters), or the open/read error unchanged.
Result<std::string> HashFileSHA256(std::string_view path);
// Succeeds when the file's SHA-256 equals want in any letter case (want is not trimmed).
Status VerifySHA256(std::string_view path, std::string_view want);

// The 64 digest bytes of SHA-512, or the open/read error unchanged.
Result<std::array<std::uint8_t, 64>> HashFileSHA512Raw(std::string_view path);
// Lower-case hex SHA-512 (128 characters).
Result<std::string> HashFile(std::string_view path);
// Succeeds when the file's SHA-512 equals the hex text want in any letter case.
Status VerifyHash(std::string_view path, std::string_view want);
// want is a SHA-512 in standard base64 (padded) or URL-safe base64 (unpadded), trimmed first.
Status VerifySHA512Base64(std::string_view path, std::string_view want);

// WinVerifyTrust with the generic verify action, no UI, no revocation checks and cached URL
// retrieval only. Fails with "WinVerifyTrust failed: 0x%08X" for any non-zero result.
Status VerifyAuthenticode(std::string_view path);
// A valid signature and, unless wantPublisher is blank, a signer subject that contains it
// (case-insensitive).
Status VerifyAuthenticodePublisher(std::string_view path, std::string_view wantPublisher);
// The signer certificate's subject, read through PowerShell's Get-AuthenticodeSignature.
Result<std::string> authenticodeSubject(std::string_view path);

// --- pieces of the above, exposed so tests can reach them without a signed file ---

// The PowerShell command run by authenticodeSubject (single quotes in the path doubled).
std::string authenticodeSubjectScript(std::string_view path);
// The whole hidden child process run by authenticodeSubject.
platform::HiddenCommand authenticodeSubjectCmd(std::string_view path);

// The publisher rule with its two system steps passed in: verify is VerifyAuthenticode and
// subject is authenticodeSubject in the product.
Status verifyPublisherWith(std::string_view path, std::string_view wantPublisher,
                           const std::function<Status(std::string_view)>& verify,
                           const std::function<Result<std::string>(std::string_view)>& subject);

// Base64 decoders: standard alphabet with "=" padding required, and URL-safe without padding.
Result<std::vector<std::uint8_t>> decodeBase64Std(std::string_view text);
Result<std::vector<std::uint8_t>> decodeBase64RawUrl(std::string_view text);


}  // namespace halvex::installer
