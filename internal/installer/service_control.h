// The Agent's Windows service "HalvexAgent": install, start, stop, remove, wait for a state,
// recovery actions and start type, exit codes and the diagnostic text of a failed install.
// Lifecycle commands go first through the Agent executable's own switches and fall back to
// the service control manager where that makes sense. Everything here needs administrator
// rights (full access to the service manager).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "platform/error.h"

// windows.h maps StartService to StartServiceW; the name here is ours.
#include <windows.h>
#ifdef StartService
#undef StartService
#endif

namespace halvex::installer {

// Every step that runs the Agent executable or waits for the service takes the caller's
// context: a hung Agent is killed and a wait ends as soon as the context ends, with the
// context's error ("context canceled"). The time limits stay the callers' own.
Status InstallService(const Context& ctx, std::string_view agentExe, bool delayedAuto);
Status StartService(const Context& ctx, std::string_view agentExe);
// An empty or missing executable path goes straight to the service manager.
Status StopService(const Context& ctx, std::string_view agentExe);
Status RemoveService(const Context& ctx, std::string_view agentExe);
// No service counts as stopped.
Status WaitServiceStopped(const Context& ctx, std::chrono::milliseconds limit);
// Fails at once when the service goes from a pending state to Stopped.
Status WaitServiceRunning(const Context& ctx, std::chrono::milliseconds limit);
// Stops the service and ends every Agent process so its executable can be overwritten.
// Never fails; problems are logged.
void EnsureAgentBinaryUnlocked(const Context& ctx, std::string_view agentExe);

// The one call that writes the recovery actions, the non-crash-failures flag and the
// delayed-start flag: ChangeServiceConfig2W(service, infoLevel, info). Wine refuses two of
// those levels and stores none of the values readably, so tests put a recorder in its place to
// check what is written (a recorder that fails sets the thread's last error, as the system
// call does). An empty function puts the system call back.
using ServiceConfig2Call = std::function<BOOL(SC_HANDLE service, DWORD infoLevel, void* info)>;
void SetServiceConfig2Call(ServiceConfig2Call call);

// startType 2 (automatic) or 3 (on demand), with the delayed-start flag.
Status setServiceStartType(std::uint32_t startType, bool delayed);
// Restart after 60 s on the first three failures, count reset after a day, also on non-crash
// failures.
Status applyRecoveryActions();

struct ServiceExitInfo {
  std::uint32_t state = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceExitCode = 0;
};
Result<ServiceExitInfo> QueryServiceExitInfo();
// "\n\nSCM state=… win32Exit=… serviceExit=…\nagent log:\n…", or empty when there is nothing.
std::string FormatServiceFailureDetail(std::string_view installDir);

bool isServiceRunning(std::string_view serviceName);
std::string ServiceStateName(std::uint32_t state);

// "30s", "45s", "250ms": how the wait messages write their limit.
std::string formatLimit(std::chrono::milliseconds limit);

}  // namespace halvex::installer
