// Traces the running Agent leaves in its install directory: the initial root password in
// root.txt, the readiness of its HTTPS API, and its log files. The root password is returned
// to the caller and never logged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::installer {

// Limits of the two waits. The defaults are the product's; tests pass shorter ones.
struct ProbeLimits {
  std::chrono::milliseconds overall{60'000};  // give up after this
  std::chrono::milliseconds pause{500};       // between attempts
  std::chrono::milliseconds request{3'000};   // one HTTPS request
};

// The last non-blank line, unless it still contains the word "password" (file not ready).
std::string ParseRootPassword(std::string_view text);
// Empty when the directory is empty, the file cannot be read or is not ready.
std::string ReadRootPasswordFile(std::string_view installDir);
Result<std::string> WaitRootTxt(const Context& ctx, std::string_view installDir, const ProbeLimits& limits = {});

// Polls https://127.0.0.1:<port>/ (port ≤ 0 means 8090) until it answers 200 with
// {"status":"running"}. The Agent's certificate is its own, so it is not verified: the probe
// goes to the loopback address only and carries no credentials.
Status WaitAgentHTTPRunning(const Context& ctx, int port, const ProbeLimits& limits = {});
bool agentStatusRunning(std::string_view body);

// The newest "halvexagent-*.log" by name, for streaming; empty when none.
std::string LatestAgentLogPath(std::string_view installDir);
// The last maxBytes of the most recently modified .log/.txt file, cut to whole lines, trimmed.
std::string TailAgentLog(std::string_view installDir, long long maxBytes);

}  // namespace halvex::installer
