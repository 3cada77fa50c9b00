// A release of the Agent (or the Manager) as the release service describes it: what version,
// where to download it and the digest the download must match.
#pragma once

#include <string>

namespace halvex::installer {

struct AgentRelease {
  std::string Version;      // exactly as the source gives it, not normalised
  std::string DownloadURL;  // absolute HTTPS address of the file
  std::string Hash;         // expected digest (hexadecimal SHA-512 for the Agent)

  bool operator==(const AgentRelease&) const = default;
};

}  // namespace halvex::installer

#include <string_view>

#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::installer {

inline constexpr std::string_view kToolboxUserAgent = "HalvexToolbox/1.0";
inline constexpr std::string_view kAgentAssetName = "HalvexAgent.exe";

// The newest Agent release for the region stored in the registry (read afresh every call).
Result<AgentRelease> FetchAgentRelease(const Context& ctx);
// The newest Manager release from the manifest on the region's download base.
Result<AgentRelease> FetchManagerRelease(const Context& ctx);
// By asset name: "HalvexAgent" or "HalvexManager".
Result<AgentRelease> fetchRelease(const Context& ctx, std::string_view assetName);
// The worker behind FetchAgentRelease: one GET of the release-metadata service.
Result<AgentRelease> fetchZelvoRelease(const Context& ctx, std::string_view apiAddress, std::string_view assetName,
                                       std::string_view region);
// The value of a top-level "key: value" line of a small YAML document (a line reader, not a
// YAML parser); empty when absent.
std::string parseYAMLScalar(std::string_view text, std::string_view key);

}  // namespace halvex::installer
