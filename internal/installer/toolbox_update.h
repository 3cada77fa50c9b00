// The Toolbox's own update: is a newer build published, fetch and check it into the per-user
// staging folder, and put it in place of the installed executable.
//
//   auto info = CheckToolboxUpdate(ctx, "1.0.9");          // the hub's banner, the page's "Check"
//   auto staged = DownloadAndVerifyToolboxUpdate(ctx, "1.0.9", onProgress);
//   WritePendingToolboxUpdate(staged->Path, dir, staged->Version, allUsers, pid, staged->SHA256);
//   ... the staged executable, started with "/APPLY_TOOLBOX_UPDATE", calls ApplyToolboxUpdate.
//
// The manifest lives at the region's download base + "toolbox/win32/amd64/latest.json"; the
// executable is checked against the manifest's SHA-256 and its Authenticode publisher.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "installer/download.h"
#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::installer {

inline constexpr std::string_view kToolboxManifestPath = "toolbox/win32/amd64/latest.json";
inline constexpr std::string_view kToolboxPublisher = "Tessor";
inline constexpr std::size_t kToolboxManifestCap = 1024 * 1024;

struct ToolboxLatestManifest {
  std::int64_t SchemaVersion = 0;
  std::string Channel;
  std::string Version;  // required
  std::string PublishedAt;
  struct ArtifactInfo {
    std::string Filename;
    std::int64_t Size = 0;
    std::string SHA256;  // required, hexadecimal
    std::string Key;     // required, appended to the download base
  } Artifact;
  std::int64_t MinOsBuild = 0;
  std::string ReleaseNotesUrl;
};

// The outcome of a check, as the page gets it.
struct ToolboxUpdateInfo {
  std::string Current;
  std::string Latest;  // as published, not reformatted
  bool NeedsUpdate = false;
  std::string SHA256;
  std::string DownloadURL;  // without the "?h=" query
  std::int64_t Size = 0;
  std::string Error;  // the manifest error when the check failed

  bool operator==(const ToolboxUpdateInfo&) const = default;
};

// {"current","latest","needsUpdate"} always, then "sha256", "downloadUrl", "size" and "error"
// only when not empty or zero.
std::string ToolboxUpdateInfoJSON(const ToolboxUpdateInfo& info);

// The manifest address for the stored region (read afresh).
std::string toolboxManifestURL();
// Parses a manifest body (a leading UTF-8 byte order mark is dropped) and checks that version,
// key and sha256 are there.
Result<ToolboxLatestManifest> parseToolboxManifest(std::string_view body);

Result<ToolboxLatestManifest> FetchToolboxLatestManifest(const Context& ctx);
// Never fails: a manifest error lands in Error and NeedsUpdate stays false.
ToolboxUpdateInfo CheckToolboxUpdate(const Context& ctx, std::string_view current);

struct StagedToolboxUpdate {
  std::string Path;     // ToolboxUpdateDir()\HalvexToolbox-<version>.exe
  std::string Version;  // as published
  std::string SHA256;   // lower case; the elevated apply checks its own copy against it
};
// Downloads the newer build into the staging folder and checks its digest and publisher; a file
// that fails a check is deleted. Refuses when the published version is not newer.
Result<StagedToolboxUpdate> DownloadAndVerifyToolboxUpdate(const Context& ctx, std::string_view current,
                                                           const DownloadProgress& onProgress = nullptr);
// The address the download uses: base + key + "?h=" + the digest in lower case.
std::string toolboxDownloadURL(std::string_view base, std::string_view key, std::string_view sha256);

struct ToolboxUpdateParams {
  std::string StagedPath;
  std::string TargetDir;  // empty: ToolboxInstallDir(AllUsers)
  std::string Version;    // empty registers "0.0.0"
  bool AllUsers = false;
  std::int64_t ParentPID = 0;
  std::vector<std::int64_t> ExcludePIDs;
  bool KeepStaged = false;

  // When set, the staged file is first copied next to the target ("HalvexToolbox.exe.incoming")
  // and that copy, which only the target folder's owners can change, is checked against this
  // digest and the publisher before anything is ended or replaced. The file the check passed is
  // the file that is swapped in.
  std::string ExpectedSHA256;
  // Copy from this process's pinned image (installer/self_image.h) rather than by path: the
  // "/UPDATE" command installs the package it runs from.
  bool FromRunningImage = false;

  // How long the parent gets to end after taskkill, and the pause before touching the file.
  // Tests shorten them.
  std::chrono::milliseconds ParentExitLimit{15000};
  std::chrono::milliseconds SettlePause{400};
};

inline constexpr std::string_view kIncomingSuffix = ".incoming";

// Ends the other Toolbox processes (the parent with taskkill), replaces the installed
// executable, refreshes the uninstall entry and the Run value, and starts the new build with
// "--tray --open" for the signed-in user.
Status ApplyToolboxUpdate(const Context& ctx, const ToolboxUpdateParams& params);

// Returns once the process is gone or the limit has passed (then with a warning in the log).
void waitForPIDExit(std::int64_t pid, std::chrono::milliseconds limit);

}  // namespace halvex::installer
