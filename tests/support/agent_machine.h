// Puts the machine back to "no Agent": service stopped and deleted, uninstall entry removed.
// The install-flow and silent-mode tests share it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace halvex::test {

void RemoveAgentFromMachine();
// standin.ini for a stand-in Agent in dir: readiness to the test server's status file, and
// the misbehaviour words (see the stand-in's header comment).
void WriteStandInSettings(const std::string& dir, const std::string& misbehave = "");

// The stand-in Agent copied into dir as HalvexAgent.exe (with its settings) and registered as
// the "HalvexAgent" service through its own --mode=install, without an uninstall entry.
void RegisterStandInService(const std::string& dir);
// Runs the stand-in in dir with one switch ("--mode=start", …); returns its exit code.
std::uint32_t RunStandIn(const std::string& dir, const std::string& arg);

// The Agent service as the service manager sees it.
bool AgentServiceExists();
std::optional<DWORD> AgentServiceState();
// Waits up to the limit for the state (SERVICE_RUNNING, …); true when it was reached.
bool WaitForAgentServiceState(DWORD state, int limitMs);
// Waits up to the limit for the service to be gone (a deleted service goes once it has stopped).
bool WaitForAgentServiceGone(int limitMs);
// The service's "Start" value (2 automatic, 3 on demand); nothing when it does not read.
std::optional<std::uint32_t> AgentServiceStartValue();
// The delayed-start flag as the service manager reports it; nothing when it cannot say
// (Wine 8 neither stores nor reports it).
std::optional<bool> AgentServiceDelayedStart();

}  // namespace halvex::test
