#include "installer/release.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "installer/endpoints.h"
#include "installer/registry_records.h"
#include "platform/http.h"
#include "platform/url.h"
#include "platform/text.h"

namespace halvex::installer {

namespace {

using namespace std::chrono_literals;

// Member lookup without regard to letter case: the service's key spelling is not fixed.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (platform::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::string textMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}


std::string downloadBase(std::string_view region) {
  return Endpoint(region == "russia" ? EndpointId::DownloadBaseRussia : EndpointId::DownloadBase);
}

}  // namespace

Result<AgentRelease> FetchAgentRelease(const Context& ctx) {
  const std::string region = ReadRegion();
  const std::string api = Endpoint(region == "russia" ? EndpointId::ReleaseAPIRussia : EndpointId::ReleaseAPI);
  return fetchZelvoRelease(ctx, api, kAgentAssetName, region);
}

Result<AgentRelease> fetchZelvoRelease(const Context& ctx, std::string_view apiAddress, std::string_view assetName,
                                       std::string_view region) {
  // An address that is not one is the caller's input at fault and never becomes a request.
  if (auto address = platform::http::ParseAddress(apiAddress); !address) {
    return Wrap(address.error(), "build API request");
  }
  auto client = platform::http::Client::Create({.userAgent = std::string(kToolboxUserAgent)});
  if (!client) return Wrap(client.error(), "build API request");
  platform::http::RequestOptions options{
      .headers = {{"User-Agent", std::string(kToolboxUserAgent)}, {"Accept", "application/json"}},
      .timeout = 30s,
  };
  auto resp = client->Get(ctx, apiAddress, options);
  if (!resp) return Wrap(resp.error(), "Zelvo API request failed");
  if (resp->StatusCode() != 200) return Failf("Zelvo API returned {}", resp->StatusText());
  auto body = resp->ReadAll(64 * 1024);
  resp->Close();
  if (!body) return Wrap(body.error(), "read API response");

  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    return Wrap(Error(e.what()), "parse API response");
  }
  if (!reply.is_object()) return Wrap(Error("reply is not a JSON object"), "parse API response");

  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json* agent = member(reply, "agent_version");
  if (!agent || !agent->is_object()) agent = &empty;
  const std::string version = textMember(*agent, "version");
  if (version.empty()) return Fail("API response missing version");

  const nlohmann::json* assets = member(*agent, "assets");
  const nlohmann::json* asset = assets ? member(*assets, assetName) : nullptr;
  if (!asset || !asset->is_object()) {
    std::string names;
    if (assets && assets->is_object()) {
      for (auto it = assets->begin(); it != assets->end(); ++it) {
        if (!names.empty()) names += ' ';
        names += it.key();
      }
    }
    return Failf("API response has no asset for {} (available: [{}])", platform::QuoteText(assetName), names);
  }
  const std::string key = textMember(*asset, "key");
  if (key.empty()) return Failf("API asset {} has empty key", platform::QuoteText(assetName));
  const std::string hash = textMember(*asset, "hash");
  if (hash.empty()) return Failf("API asset {} has empty hash", platform::QuoteText(assetName));
  // The address always comes from the region's base and the key; the reply's "url" may point
  // at a host the user's region cannot reach.
  return AgentRelease{version, downloadBase(region) + key, hash};
}

Result<AgentRelease> FetchManagerRelease(const Context& ctx) {
  const std::string base = downloadBase(ReadRegion());
  const std::string manifestAddress = base + "manager/latest/win32/latest.yml";
  const std::string installerAddress = base + "manager/latest/win32/halvex_manager_win32.exe";

  if (auto address = platform::http::ParseAddress(manifestAddress); !address) {
    return Wrap(address.error(), "build manager manifest request");
  }
  auto client = platform::http::Client::Create({.userAgent = std::string(kToolboxUserAgent)});
  if (!client) return Wrap(client.error(), "build manager manifest request");
  platform::http::RequestOptions options{
      .headers = {{"User-Agent", std::string(kToolboxUserAgent)}, {"Cache-Control", "no-cache"}},
      .timeout = 15s,
  };
  auto resp = client->Get(ctx, manifestAddress, options);
  if (!resp) return Wrap(resp.error(), "manager manifest request failed");
  if (resp->StatusCode() != 200) return Failf("manager manifest returned {}", resp->StatusText());
  auto body = resp->ReadAll(16 * 1024);
  resp->Close();
  if (!body) return Wrap(body.error(), "read manager manifest");

  const std::string version = parseYAMLScalar(*body, "version");
  if (version.empty()) return Fail("manager manifest missing version field");
  const std::string sha512 = parseYAMLScalar(*body, "sha512");
  if (sha512.empty()) return Fail("manager manifest missing sha512 field");
  return AgentRelease{version, installerAddress, sha512};
}

Result<AgentRelease> fetchRelease(const Context& ctx, std::string_view assetName) {
  if (assetName == "HalvexAgent") return FetchAgentRelease(ctx);
  if (assetName == "HalvexManager") return FetchManagerRelease(ctx);
  return Failf("unknown asset {}", platform::QuoteText(assetName));
}

std::string parseYAMLScalar(std::string_view text, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Only keys at the left margin count: an indented "sha512" belongs to a nested file list.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;
    line = platform::TrimSpace(line);
    if (!line.starts_with(prefix)) continue;
    std::string_view value = platform::TrimSpace(line.substr(prefix.size()));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::string();
}

}  // namespace halvex::installer
