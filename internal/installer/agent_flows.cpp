#include "installer/agent_flows.h"

#include <windows.h>

#include <thread>

#include "installer/agent_exe.h"
#include "installer/detect.h"
#include "installer/firewall.h"
#include "installer/registry_records.h"
#include "installer/service_control.h"
#include "installer/toolbox_paths.h"
#include "installer/version.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/registry.h"

namespace halvex::installer {

namespace {

// The Agent executable of an install directory. Without a directory there is no executable to
// name: a bare "HalvexAgent.exe" would be looked for in the current folder (and on PATH when
// run), so the service calls go to the service manager instead.
std::string agentExeOf(const std::string& installDir) {
  return installDir.empty() ? std::string() : AgentExePath(installDir);
}

}  // namespace

Status runModify(const Context& ctx, ProgressQueue& progress, Options opts) {
  return runModifyWith(ctx, progress, std::move(opts), AgentFlowPauses{});
}

Status runModifyWith(const Context&, ProgressQueue& progress, Options opts, const AgentFlowPauses& pauses) {
  const std::string exePath = agentExeOf(opts.InstallDir);

  emit(progress, kStepService, 20, "Stopping service…");
  if (auto st = StopService(exePath); !st) return Wrap(st.error(), "stop service");
  std::this_thread::sleep_for(pauses.afterStop);

  emit(progress, kStepService, 50, "Reconfiguring service…");
  const Status startType = opts.AutoStart ? setServiceStartType(SERVICE_AUTO_START, true)
                                          : setServiceStartType(SERVICE_DEMAND_START, false);
  if (!startType) return Wrap(startType.error(), "set service start type");
  if (opts.ToolboxMode) {
    // As in the install flow: a Run value for all users names the protected Toolbox copy.
    Result<std::string> toolbox = platform::CurrentExecutablePath();
    if (opts.AllUsers) {
      toolbox = opts.InstallDir.empty() ? Result<std::string>(Fail("no agent install directory"))
                                        : MachineToolboxPath(opts.InstallDir);
    }
    Status run = toolbox ? WriteToolboxRunKey(*toolbox, opts.AllUsers) : Status(std::unexpected(toolbox.error()));
    if (!run) LogWarn("write toolbox run key", {{"err", run.error()}});
  } else {
    (void)DeleteToolboxRunKey();
  }

  // The flow does not wait for the service to reach the running state.
  emit(progress, kStepService, 75, "Restarting service…");
  if (auto st = StartService(exePath); !st) return Wrap(st.error(), "start service");

  emit(progress, kStepDone, 100, "Modification applied.");
  return {};
}

Status runAgentReconfigure(const Context&, std::string requestedInstallDir, ProgressQueue& progress) {
  emit(progress, kStepPrepare, 10, "Locating Halvex Agent service…");
  auto servicePath = ServiceBinaryPath();
  if (!servicePath) return Wrap(servicePath.error(), "Halvex Agent service not found");
  if (servicePath->empty()) {
    return Wrap(Error("the service names no executable"), "Halvex Agent service not found");
  }

  std::string dir = platform::PathDir(*servicePath);
  if (!requestedInstallDir.empty()) {
    if (pathsEqual(requestedInstallDir, dir)) {
      dir = requestedInstallDir;  // the caller's spelling of the same folder
    } else {
      LogWarn("reconfigure: installDir differs from service ImagePath; using service path",
              {{"requested", requestedInstallDir}, {"service", dir}});
    }
  }

  const std::string exe = AgentExePath(dir);
  if (!platform::FileExists(exe)) return Failf("agent binary not found at {}", exe);
  const std::string version = FormatDisplayVersion(ExeProductVersion(exe));
  if (version.empty()) return Failf("could not read agent version from {}", exe);

  emit(progress, kStepRegistry, 60, "Registering application…");
  if (auto st = WriteUninstallKeys(dir, version); !st) return Wrap(st.error(), "write uninstall keys");

  emit(progress, kStepDone, 100, fmt::format("Halvex Agent {} registered successfully.", version));
  return {};
}

Status runUninstall(const Context& ctx, std::string installDir, ProgressQueue& progress) {
  return runUninstallWith(ctx, std::move(installDir), progress, AgentFlowPauses{});
}

Status runUninstallWith(const Context&, std::string installDir, ProgressQueue& progress,
                        const AgentFlowPauses& pauses) {
  const std::string exePath = agentExeOf(installDir);

  emit(progress, kStepService, 15, "Stopping service…");
  if (exePath.empty() || !platform::FileExists(exePath)) {
    // Without the executable there is nothing to drive the service with: it is left alone.
    emit(progress, kStepService, 35, "Service binary not found; cleaning registry…");
  } else {
    if (auto st = StopService(exePath); !st) return Wrap(st.error(), "stop service");
    std::this_thread::sleep_for(pauses.afterStop);
    emit(progress, kStepService, 35, "Removing service…");
    if (auto st = RemoveService(exePath); !st) return Wrap(st.error(), "remove service");
  }

  emit(progress, kStepFirewall, 55, "Removing firewall rules…");
  if (auto st = RemoveFirewallRules(); !st) LogWarn("remove firewall rules", {{"err", st.error()}});

  // An entry that is already gone is a failure too: the Agent was never registered here.
  emit(progress, kStepRegistry, 70, "Cleaning up…");
  if (auto st = platform::registry::DeleteKey(HKEY_LOCAL_MACHINE, kAgentUninstallKey); !st) {
    return Wrap(st.error(), "delete agent uninstall keys");
  }

  emit(progress, kStepDone, 100, "Halvex Agent has been removed. Your data files were preserved.");
  return {};
}

}  // namespace halvex::installer
