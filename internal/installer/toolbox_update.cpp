#include "installer/toolbox_update.h"

#include <windows.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "installer/deelevate.h"
#include "installer/endpoints.h"
#include "installer/processes.h"
#include "installer/registry_records.h"
#include "installer/release.h"
#include "installer/self_image.h"
#include "installer/toolbox_paths.h"
#include "installer/verify.h"
#include "installer/version.h"
#include "logging/log.h"
#include "platform/hidden_cmd.h"
#include "platform/http.h"
#include "platform/url.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace halvex::installer {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string regionDownloadBase() {
  return Endpoint(ReadRegion() == "russia" ? EndpointId::DownloadBaseRussia : EndpointId::DownloadBase);
}

// Members of the wrong type read as absent: the manifest's required fields are checked after.
std::string textAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::int64_t intAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void deleteFile(const std::string& path) { DeleteFileW(platform::ToUtf16Lossy(path).c_str()); }

}  // namespace

std::string ToolboxUpdateInfoJSON(const ToolboxUpdateInfo& info) {
  nlohmann::ordered_json j;
  j["current"] = info.Current;
  j["latest"] = info.Latest;
  j["needsUpdate"] = info.NeedsUpdate;
  if (!info.SHA256.empty()) j["sha256"] = info.SHA256;
  if (!info.DownloadURL.empty()) j["downloadUrl"] = info.DownloadURL;
  if (info.Size != 0) j["size"] = info.Size;
  if (!info.Error.empty()) j["error"] = info.Error;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string toolboxManifestURL() { return regionDownloadBase() + std::string(kToolboxManifestPath); }

Result<ToolboxLatestManifest> parseToolboxManifest(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception& e) {
    return Wrap(Error(e.what()), "parse latest.json");
  }
  if (!j.is_object()) return Wrap(Error("not a JSON object"), "parse latest.json");
  ToolboxLatestManifest m;
  m.SchemaVersion = intAt(j, "schemaVersion");
  m.Channel = textAt(j, "channel");
  m.Version = textAt(j, "version");
  m.PublishedAt = textAt(j, "publishedAt");
  if (auto a = j.find("artifact"); a != j.end() && a->is_object()) {
    m.Artifact.Filename = textAt(*a, "filename");
    m.Artifact.Size = intAt(*a, "size");
    m.Artifact.SHA256 = textAt(*a, "sha256");
    m.Artifact.Key = textAt(*a, "key");
  }
  m.MinOsBuild = intAt(j, "minOsBuild");
  m.ReleaseNotesUrl = textAt(j, "releaseNotesUrl");
  if (m.Version.empty() || m.Artifact.Key.empty() || m.Artifact.SHA256.empty()) {
    return Fail("latest.json missing version, key, or sha256");
  }
  return m;
}

Result<ToolboxLatestManifest> FetchToolboxLatestManifest(const Context& ctx) {
  const std::string url = toolboxManifestURL();
  if (auto address = platform::http::ParseAddress(url); !address) return std::unexpected(address.error());
  auto client = platform::http::Client::Create({.userAgent = std::string(kToolboxUserAgent)});
  if (!client) return std::unexpected(client.error());
  platform::http::RequestOptions options{
      .headers = {{"User-Agent", std::string(kToolboxUserAgent)}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}},
      .timeout = 15s,
  };
  auto resp = client->Get(ctx, url, options);
  if (!resp) return Wrap(resp.error(), "fetch latest.json");
  if (resp->StatusCode() != 200) return Failf("latest.json: server returned {}", resp->StatusText());
  auto body = resp->ReadAll(kToolboxManifestCap);
  resp->Close();
  if (!body) return Wrap(body.error(), "read latest.json");
  return parseToolboxManifest(*body);
}

ToolboxUpdateInfo CheckToolboxUpdate(const Context& ctx, std::string_view current) {
  ToolboxUpdateInfo info{.Current = std::string(current)};
  auto m = FetchToolboxLatestManifest(ctx);
  if (!m) {
    info.Error = m.error().Message();
    return info;
  }
  info.Latest = m->Version;
  info.SHA256 = m->Artifact.SHA256;
  info.Size = m->Artifact.Size;
  info.DownloadURL = regionDownloadBase() + m->Artifact.Key;
  info.NeedsUpdate = CompareVersions(m->Version, current) == 1;
  return info;
}

std::string toolboxDownloadURL(std::string_view base, std::string_view key, std::string_view sha256) {
  std::string url = std::string(base) + std::string(key);
  if (!sha256.empty()) url += "?h=" + lower(sha256);
  return url;
}

Result<StagedToolboxUpdate> DownloadAndVerifyToolboxUpdate(const Context& ctx, std::string_view current,
                                                           const DownloadProgress& onProgress) {
  auto m = FetchToolboxLatestManifest(ctx);
  if (!m) return std::unexpected(m.error());
  if (CompareVersions(m->Version, current) != 1) {
    return Failf("no update available (current {}, latest {})", current, m->Version);
  }
  const std::string url = toolboxDownloadURL(regionDownloadBase(), m->Artifact.Key, m->Artifact.SHA256);
  const std::string staged = platform::PathJoin(ToolboxUpdateDir(), fmt::format("HalvexToolbox-{}.exe", m->Version));
  if (auto st = Download(ctx, url, staged, onProgress); !st) return std::unexpected(st.error());
  if (auto st = VerifySHA256(staged, m->Artifact.SHA256); !st) {
    deleteFile(staged);
    return std::unexpected(st.error());
  }
  if (auto st = VerifyAuthenticodePublisher(staged, kToolboxPublisher); !st) {
    deleteFile(staged);
    return Wrap(st.error(), "Authenticode check failed");
  }
  return StagedToolboxUpdate{.Path = staged, .Version = m->Version, .SHA256 = lower(m->Artifact.SHA256)};
}

void waitForPIDExit(std::int64_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!platform::ProcessExists(pid)) return;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        200ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())));
  }
  if (!platform::ProcessExists(pid)) return;
  LogWarn("waitForPIDExit: timed out", {{"pid", pid}});
}

namespace {

// The file that is swapped in: a copy inside the target folder, checked there, so nothing the
// user's own processes can reach lies between the check and the swap.
Result<std::string> stageNextToTarget(const ToolboxUpdateParams& p, const std::string& target) {
  const std::string incoming = target + std::string(kIncomingSuffix);
  Status copied = p.FromRunningImage ? copyRunningExecutable(p.StagedPath, incoming) : copyFile(p.StagedPath, incoming);
  if (!copied) return Wrap(copied.error(), "copy staged update into the install folder");
  Status checked = VerifySHA256(incoming, p.ExpectedSHA256);
  if (checked) {
    if (auto st = VerifyAuthenticodePublisher(incoming, kToolboxPublisher); !st) {
      checked = Wrap(st.error(), "Authenticode check failed");
    }
  }
  if (!checked) {
    deleteFile(incoming);
    return Wrap(checked.error(), "integrity check of the update failed");
  }
  return incoming;
}

void endOtherToolboxes(const Context& ctx, const std::vector<std::int64_t>& except) {
  KillOtherProcessesByNameExcept(ctx, kToolboxExeName, except);
}

}  // namespace

Status ApplyToolboxUpdate(const Context& ctx, const ToolboxUpdateParams& p) {
  if (p.StagedPath.empty()) return Fail("staged path required");
  if (!platform::FileExists(p.StagedPath)) {
    return Wrap(Error::FromWin32(ERROR_FILE_NOT_FOUND, p.StagedPath), "staged exe");
  }
  const std::string dir = p.TargetDir.empty() ? ToolboxInstallDir(p.AllUsers) : p.TargetDir;
  const std::string target = platform::PathJoin(dir, kToolboxExeName);

  // What is put in place: the verified copy next to the target, or the staged file itself.
  std::string source = p.StagedPath;
  bool fromImage = p.FromRunningImage;
  if (!p.ExpectedSHA256.empty()) {
    if (auto st = platform::CreateDirectories(dir); !st) return std::unexpected(st.error());
    auto incoming = stageNextToTarget(p, target);
    if (!incoming) return std::unexpected(incoming.error());
    source = *incoming;
    fromImage = false;
  }
  auto copyIntoPlace = [&]() -> Status {
    return fromImage ? copyRunningExecutable(source, target) : copyFile(source, target);
  };

  std::vector<std::int64_t> except{static_cast<std::int64_t>(GetCurrentProcessId())};
  except.insert(except.end(), p.ExcludePIDs.begin(), p.ExcludePIDs.end());
  endOtherToolboxes(ctx, except);

  if (p.ParentPID > 0 && platform::ProcessExists(p.ParentPID)) {
    (void)platform::RunHidden(platform::HiddenCmdContext(ctx, "taskkill.exe", {"/PID", std::to_string(p.ParentPID), "/F"}));
    waitForPIDExit(p.ParentPID, p.ParentExitLimit);
  }
  if (ctx.WaitFor(p.SettlePause)) return std::unexpected(*ctx.Err());

  if (auto st = platform::CreateDirectories(dir); !st) return std::unexpected(st.error());
  Status copied = copyIntoPlace();
  if (!copied) {
    endOtherToolboxes(ctx, except);
    (void)ctx.WaitFor(p.SettlePause);
    copied = copyIntoPlace();
  }
  if (source != p.StagedPath) deleteFile(source);  // the checked copy has served
  if (!copied) return Wrap(copied.error(), "replace toolbox");

  const std::string version = p.Version.empty() ? "0.0.0" : p.Version;
  if (auto st = WriteToolboxUninstallKey(target, version, p.AllUsers); !st) {
    LogWarn("ApplyToolboxUpdate: uninstall key", {{"err", st.error()}});
  }
  if (auto st = WriteToolboxRunKey(target, p.AllUsers); !st) {
    LogWarn("ApplyToolboxUpdate: run key", {{"err", st.error()}});
  }
  if (auto st = LaunchAsCurrentUser(target, {"--tray", "--open"}); !st) return Wrap(st.error(), "relaunch toolbox");
  if (!p.KeepStaged) deleteFile(p.StagedPath);
  LogInfo("ApplyToolboxUpdate: complete", {{"version", version}, {"path", target}});
  return {};
}

}  // namespace halvex::installer
