#include "installer/probes.h"

#include <windows.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "installer/agent_exe.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace halvex::installer {

namespace {

using Clock = std::chrono::steady_clock;

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string cutBody(std::string_view body) {
  if (body.size() <= 120) return std::string(body);
  return std::string(body.substr(0, 120)) + "…";
}

}  // namespace

std::string ParseRootPassword(std::string_view text) {
  std::string last;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = platform::TrimSpace(line);
    if (!line.empty()) last = std::string(line);
    start = end + 1;
  }
  if (last.empty() || platform::ToLower(last).find("password") != std::string::npos) return std::string();
  return last;
}

std::string ReadRootPasswordFile(std::string_view installDir) {
  if (installDir.empty()) return std::string();
  auto content = platform::ReadWholeFile(platform::PathJoin(installDir, kAgentRootPasswordFile));
  return content ? ParseRootPassword(*content) : std::string();
}

Result<std::string> WaitRootTxt(const Context& ctx, std::string_view installDir, const ProbeLimits& limits) {
  const auto deadline = Clock::now() + limits.overall;
  for (;;) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    std::string password = ReadRootPasswordFile(installDir);
    if (!password.empty()) return password;
    if (Clock::now() > deadline) break;
    if (ctx.WaitFor(limits.pause)) return std::unexpected(*ctx.Err());
  }
  return Failf("timed out waiting for root.txt at {}", platform::PathJoin(installDir, kAgentRootPasswordFile));
}

bool agentStatusRunning(std::string_view body) {
  try {
    const auto json = nlohmann::json::parse(body.begin(), body.end());
    if (!json.is_object()) return false;
    const auto it = json.find("status");
    if (it == json.end() || !it->is_string()) return false;
    return platform::EqualFold(it->get<std::string>(), "running");
  } catch (...) {
    return false;
  }
}

Status WaitAgentHTTPRunning(const Context& ctx, int port, const ProbeLimits& limits) {
  if (port <= 0) port = kAgentDefaultPort;
  const std::string address = fmt::format("https://127.0.0.1:{}/", port);
  // A loopback probe: no proxy, and the Agent's own certificate is accepted.
  auto client = platform::http::Client::Create({.userAgent = "HalvexToolbox/1.0", .useSystemProxy = false});
  if (!client) return std::unexpected(client.error());
  platform::http::RequestOptions options{.timeout = limits.request, .skipCertificateChecks = true};

  const auto deadline = Clock::now() + limits.overall;
  std::optional<Error> lastError;
  while (!ctx.Done()) {
    auto resp = client->Get(ctx, address, options);
    if (resp) {
      auto body = resp->ReadAll(64 * 1024);
      resp->Close();
      const std::string text = body ? *body : std::string();
      if (resp->StatusCode() == 200 && agentStatusRunning(text)) return {};
      lastError = Error(fmt::format("HTTP {}: {}", resp->StatusText(), cutBody(text)));
    } else {
      lastError = resp.error();
    }
    if (Clock::now() > deadline) {
      return std::unexpected(Error::WrapText(*lastError, fmt::format("timed out waiting for agent HTTP at {}: {}",
                                                                      address, lastError->Message())));
    }
    if (ctx.WaitFor(limits.pause)) break;
  }
  return std::unexpected(*ctx.Err());
}

std::string LatestAgentLogPath(std::string_view installDir) {
  const std::string logDir = platform::PathJoin(installDir, kAgentLogsDir);
  auto entries = platform::ListDirectory(logDir);
  if (!entries) return std::string();
  std::string best;
  for (const auto& e : *entries) {
    if (e.isDirectory) continue;
    const std::string lower = platform::ToLower(e.name);
    if (!lower.starts_with("halvexagent-") || !endsWith(lower, ".log")) continue;
    if (best.empty() || e.name > best) best = e.name;
  }
  return best.empty() ? std::string() : platform::PathJoin(logDir, best);
}

std::string TailAgentLog(std::string_view installDir, long long maxBytes) {
  if (installDir.empty() || maxBytes <= 0) return std::string();
  const std::string logDir = platform::PathJoin(installDir, kAgentLogsDir);
  auto entries = platform::ListDirectory(logDir);
  if (!entries) return std::string();
  const platform::DirEntry* newest = nullptr;
  for (const auto& e : *entries) {
    if (e.isDirectory) continue;
    const std::string lower = platform::ToLower(e.name);
    if (!endsWith(lower, ".log") && !endsWith(lower, ".txt")) continue;
    if (!newest || CompareFileTime(&e.modified, &newest->modified) > 0) newest = &e;
  }
  if (!newest) return std::string();
  auto content = platform::ReadWholeFile(platform::PathJoin(logDir, newest->name));
  if (!content) return std::string();
  std::string_view tail = *content;
  if (tail.size() > static_cast<size_t>(maxBytes)) {
    tail = tail.substr(tail.size() - static_cast<size_t>(maxBytes));
    const size_t lf = tail.find('\n');
    if (lf != std::string_view::npos && lf != tail.size() - 1) tail.remove_prefix(lf + 1);
  }
  return std::string(platform::TrimSpace(tail));
}

}  // namespace halvex::installer
