#include "installer/service_control.h"

#include <windows.h>

#include <mutex>

#include "installer/agent_exe.h"
#include "installer/probes.h"
#include "installer/processes.h"
#include "logging/log.h"
#include "platform/handles.h"
#include "platform/hidden_cmd.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "platform/wine.h"

namespace halvex::installer {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One run of an Agent switch: the failure (start error or "exit status N") and the combined output.
struct SwitchRun {
  std::optional<Error> failure;
  std::string output;
};

// The Agent executable is bound to the caller's context: a hung Agent is killed when the
// context ends, and the run then fails with the context's error.
SwitchRun runAgentSwitch(const Context& ctx, std::string_view exe, AgentSwitch which) {
  auto out =
      platform::RunHidden(platform::HiddenCmdContext(ctx, std::string(exe), {std::string(AgentSwitchArg(which))}));
  if (!out) return {out.error(), std::string()};
  if (out->exitCode != 0) return {Error(fmt::format("exit status {}", out->exitCode)), out->combined};
  return {std::nullopt, out->combined};
}

Result<platform::UniqueScHandle> connect() {
  auto scm = platform::OpenServiceManager(SC_MANAGER_ALL_ACCESS);
  if (!scm) return Wrap(scm.error(), "connect to SCM");
  return scm;
}

Result<platform::UniqueScHandle> openAgent(const platform::UniqueScHandle& scm) {
  auto svc = platform::OpenServiceByName(scm, kAgentServiceName, SERVICE_ALL_ACCESS);
  if (!svc) return Wrap(svc.error(), "open service");
  return svc;
}

Result<SERVICE_STATUS_PROCESS> queryStatus(const platform::UniqueScHandle& svc) {
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof(st), &needed)) {
    return FailWin32("");
  }
  return st;
}

std::mutex g_config2Mu;
ServiceConfig2Call g_config2Call;  // empty: the system call

BOOL changeServiceConfig2(SC_HANDLE service, DWORD infoLevel, void* info) {
  ServiceConfig2Call call;
  {
    std::lock_guard lock(g_config2Mu);
    call = g_config2Call;
  }
  return call ? call(service, infoLevel, info) : ChangeServiceConfig2W(service, infoLevel, info);
}

// Wine 8 refuses two ChangeServiceConfig2W levels that Windows accepts. Under Wine only, and
// only for those levels, the refusal is logged and the flow goes on; on Windows it is an error.
bool wineRefusesLevel(DWORD infoLevel, DWORD error) {
  if (!platform::RunningUnderWine()) return false;
  if (infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS_FLAG && infoLevel != SERVICE_CONFIG_DELAYED_AUTO_START_INFO) {
    return false;
  }
  LogWarn("service config level not supported by Wine; skipped",
          {{"infoLevel", static_cast<std::uint32_t>(infoLevel)}, {"err", Error::FromWin32(error)}});
  return true;
}

Status stopServiceSCM() {
  auto scm = connect();
  if (!scm) return std::unexpected(scm.error());
  auto svc = platform::OpenServiceByName(*scm, kAgentServiceName, SERVICE_ALL_ACCESS);
  if (!svc) return {};  // no service: nothing to stop
  SERVICE_STATUS status{};
  if (!ControlService(svc->get(), SERVICE_CONTROL_STOP, &status)) {
    Error controlErr = Error::LastWin32("");
    auto st = queryStatus(*svc);
    if (st && st->dwCurrentState == SERVICE_STOPPED) return {};
    return Wrap(controlErr, "control stop");
  }
  return {};
}

}  // namespace

void SetServiceConfig2Call(ServiceConfig2Call call) {
  std::lock_guard lock(g_config2Mu);
  g_config2Call = std::move(call);
}

std::string formatLimit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

std::string ServiceStateName(std::uint32_t state) {
  switch (state) {
    case 1: return "Stopped";
    case 2: return "StartPending";
    case 3: return "StopPending";
    case 4: return "Running";
    case 5: return "ContinuePending";
    case 6: return "PausePending";
    case 7: return "Paused";
    default: return fmt::format("Unknown({})", state);
  }
}

Status InstallService(const Context& ctx, std::string_view agentExe, bool delayedAuto) {
  SwitchRun run = runAgentSwitch(ctx, agentExe, AgentSwitch::Install);
  if (run.failure) {
    return std::unexpected(Error::WrapText(
        *run.failure, fmt::format("agent --mode=install failed: {}\n{}", run.failure->Message(), run.output)));
  }
  if (ctx.WaitFor(500ms)) return std::unexpected(*ctx.Err());
  if (auto st = applyRecoveryActions(); !st) return Wrap(st.error(), "apply recovery actions");
  if (delayedAuto) {
    if (auto st = setServiceStartType(SERVICE_AUTO_START, true); !st) return Wrap(st.error(), "set delayed-auto start");
  }
  return {};
}

Status applyRecoveryActions() {
  auto scm = connect();
  if (!scm) return std::unexpected(scm.error());
  auto svc = openAgent(*scm);
  if (!svc) return std::unexpected(svc.error());

  SC_ACTION actions[3];
  for (auto& a : actions) a = {SC_ACTION_RESTART, 60'000};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86'400;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!changeServiceConfig2(svc->get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return Wrap(Error::LastWin32(""), "SetRecoveryActions");
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!changeServiceConfig2(svc->get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    const DWORD err = GetLastError();
    if (!wineRefusesLevel(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, err)) {
      return Wrap(Error::FromWin32(err), "SetRecoveryActionsOnNonCrashFailures");
    }
  }
  return {};
}

Status setServiceStartType(std::uint32_t startType, bool delayed) {
  auto scm = connect();
  if (!scm) return std::unexpected(scm.error());
  auto svc = openAgent(*scm);
  if (!svc) return std::unexpected(svc.error());
  auto cfg = platform::QueryServiceConfig(*svc);
  if (!cfg) return Wrap(cfg.error(), "get config");
  // Only the start type changes; every other setting is kept as it is.
  if (!ChangeServiceConfigW(svc->get(), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr)) {
    return FailWin32("");
  }
  SERVICE_DELAYED_AUTO_START_INFO info{delayed ? TRUE : FALSE};
  if (!changeServiceConfig2(svc->get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info)) {
    const DWORD err = GetLastError();
    if (!wineRefusesLevel(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, err)) return FailWin32Code(err, "");
  }
  return {};
}

Status StartService(const Context& ctx, std::string_view agentExe) {
  SwitchRun run = runAgentSwitch(ctx, agentExe, AgentSwitch::Start);
  if (!run.failure) return {};
  if (ctx.Done()) {
    // Cancelled: nothing more is started on the caller's behalf.
    return std::unexpected(Error::WrapText(
        *run.failure, fmt::format("agent --mode=start failed: {}\n{}", run.failure->Message(), run.output)));
  }
  Status scmStart = [&]() -> Status {
    auto scm = connect();
    if (!scm) return std::unexpected(scm.error());
    auto svc = openAgent(*scm);
    if (!svc) return std::unexpected(svc.error());
    if (!::StartServiceW(svc->get(), 0, nullptr)) return FailWin32("");
    return {};
  }();
  if (scmStart) return {};
  return std::unexpected(Error::WrapText(
      *run.failure, fmt::format("agent --mode=start failed: {}\n{}\nscm start: {}", run.failure->Message(), run.output,
                                scmStart.error().Message())));
}

Status StopService(const Context& ctx, std::string_view agentExe) {
  std::optional<Error> agentErr;
  if (!agentExe.empty() && platform::FileExists(agentExe)) {
    SwitchRun run = runAgentSwitch(ctx, agentExe, AgentSwitch::Stop);
    if (!run.failure) return {};
    agentErr = Error::WrapText(*run.failure,
                               fmt::format("agent --mode=stop: {}\n{}", run.failure->Message(), run.output));
    if (ctx.Done()) return std::unexpected(*agentErr);  // cancelled: no fallback
  }
  Status scm = stopServiceSCM();
  if (scm) return {};
  if (!agentErr) return scm;
  return std::unexpected(Error::WrapText(
      scm.error(), fmt::format("{}; scm stop: {}", agentErr->Message(), scm.error().Message())));
}

Status RemoveService(const Context& ctx, std::string_view agentExe) {
  SwitchRun run = runAgentSwitch(ctx, agentExe, AgentSwitch::Remove);
  if (!run.failure) return {};
  return std::unexpected(
      Error::WrapText(*run.failure, fmt::format("agent --mode=remove: {}\n{}", run.failure->Message(), run.output)));
}

Status WaitServiceStopped(const Context& ctx, std::chrono::milliseconds limit) {
  auto scm = platform::OpenServiceManager(SC_MANAGER_ALL_ACCESS);
  if (!scm) return std::unexpected(scm.error());
  auto svc = platform::OpenServiceByName(*scm, kAgentServiceName, SERVICE_ALL_ACCESS);
  if (!svc) return {};  // no service counts as stopped
  const auto deadline = Clock::now() + limit;
  std::uint32_t last = 0;
  while (Clock::now() < deadline) {
    auto st = queryStatus(*svc);
    if (!st) return std::unexpected(st.error());
    last = st->dwCurrentState;
    if (last == SERVICE_STOPPED) return {};
    if (ctx.WaitFor(300ms)) return std::unexpected(*ctx.Err());
  }
  return Failf("service did not reach Stopped state within {} (last state: {})", formatLimit(limit),
               ServiceStateName(last));
}

Status WaitServiceRunning(const Context& ctx, std::chrono::milliseconds limit) {
  auto scm = platform::OpenServiceManager(SC_MANAGER_ALL_ACCESS);
  if (!scm) return std::unexpected(scm.error());
  auto svc = platform::OpenServiceByName(*scm, kAgentServiceName, SERVICE_ALL_ACCESS);
  if (!svc) return std::unexpected(svc.error());
  const auto deadline = Clock::now() + limit;
  bool sawPending = false;
  std::uint32_t last = 0;
  while (Clock::now() < deadline) {
    auto st = queryStatus(*svc);
    if (!st) return std::unexpected(st.error());
    last = st->dwCurrentState;
    if (last == SERVICE_RUNNING) return {};
    if (last == SERVICE_START_PENDING || last == SERVICE_CONTINUE_PENDING) sawPending = true;
    if (last == SERVICE_STOPPED && sawPending) return Fail("service entered Stopped state (did not stay running)");
    if (ctx.WaitFor(500ms)) return std::unexpected(*ctx.Err());
  }
  return Failf("service did not reach Running state within {} (last state: {})", formatLimit(limit),
               ServiceStateName(last));
}

void EnsureAgentBinaryUnlocked(const Context& ctx, std::string_view agentExe) {
  if (auto st = StopService(ctx, agentExe); !st) {
    LogWarn("EnsureAgentBinaryUnlocked: stop service", {{"err", st.error()}});
  }
  if (auto st = WaitServiceStopped(ctx, 45s); !st) {
    LogWarn("EnsureAgentBinaryUnlocked: wait stopped", {{"err", st.error()}});
  }
  // taskkill reports failure when no Agent process runs, which is the usual case here.
  (void)killProcessByName(ctx, kAgentExeName);
  (void)ctx.WaitFor(400ms);
}

Result<ServiceExitInfo> QueryServiceExitInfo() {
  auto scm = platform::OpenServiceManager(SC_MANAGER_ALL_ACCESS);
  if (!scm) return std::unexpected(scm.error());
  auto svc = platform::OpenServiceByName(*scm, kAgentServiceName, SERVICE_ALL_ACCESS);
  if (!svc) return std::unexpected(svc.error());
  auto st = queryStatus(*svc);
  if (!st) return std::unexpected(st.error());
  return ServiceExitInfo{st->dwCurrentState, st->dwWin32ExitCode, st->dwServiceSpecificExitCode};
}

std::string FormatServiceFailureDetail(std::string_view installDir) {
  std::vector<std::string> lines;
  if (auto info = QueryServiceExitInfo()) {
    lines.push_back(fmt::format("SCM state={} win32Exit={} serviceExit={}", ServiceStateName(info->state),
                                info->win32ExitCode, info->serviceExitCode));
  }
  const std::string tail = TailAgentLog(installDir, 2048);
  if (!tail.empty()) lines.push_back("agent log:\n" + tail);
  if (lines.empty()) return std::string();
  std::string out = "\n\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

bool isServiceRunning(std::string_view serviceName) {
  auto scm = platform::OpenServiceManager(SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    LogWarn("isServiceRunning: connect to SCM failed", {{"service", serviceName}, {"err", scm.error()}});
    return false;
  }
  auto svc = platform::OpenServiceByName(*scm, serviceName, SERVICE_ALL_ACCESS);
  if (!svc) {
    LogWarn("isServiceRunning: open service failed", {{"service", serviceName}, {"err", svc.error()}});
    return false;
  }
  auto st = queryStatus(*svc);
  if (!st) {
    LogWarn("isServiceRunning: query failed", {{"service", serviceName}, {"err", st.error()}});
    return false;
  }
  return st->dwCurrentState == SERVICE_RUNNING;
}

}  // namespace halvex::installer
