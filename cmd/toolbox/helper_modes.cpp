#include "cmd/toolbox/helper_modes.h"

#include <chrono>
#include <string>
#include <thread>

#include "cmd/toolbox/msgbox.h"
#include "installer/detect.h"
#include "installer/handoff.h"
#include "installer/operation.h"
#include "installer/probes.h"
#include "installer/self_image.h"
#include "installer/service_control.h"
#include "installer/toolbox_paths.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "platform/paths.h"
#include "version.h"

namespace halvex::cmd {

namespace {

// Between stopping and starting the service in a restart.
constexpr std::chrono::seconds kRestartPause{2};

constexpr std::string_view kUninstallCaption = "Uninstall Halvex Toolbox";
constexpr std::string_view kUninstallQuestion =
    "This will remove Halvex Toolbox from your system.\n\n"
    "Installed components (Halvex Agent, etc.) will NOT be affected.\n\nContinue?";
constexpr std::string_view kToolboxCaption = "Halvex Toolbox";

// Logs each event until the worker closes the queue, then takes the one result.
Status consumeProgress(installer::Operation op) {
  while (auto ev = op.progress->Pop()) LogInfo(ev->Message, {{"step", ev->Step}, {"pct", ev->Pct}});
  return op.AwaitResult();
}

// The installed Toolbox's directory, or the all-users default when detection found none.
std::string allUsersToolboxDir() {
  const installer::InstallState st = installer::DetectInstall();
  return st.ToolboxInstallDir.empty() ? installer::ToolboxInstallDir(true) : st.ToolboxInstallDir;
}

int toolboxHelperFailed(std::string_view message, const Error& err) {
  LogError(message, {{"err", err}});
  installer::WriteToolboxSetupResult(false, err.Message());
  return 1;
}

int agentHelperFailed(std::string_view message, std::initializer_list<LogAttr> attrs, const Error& err) {
  LogError(message, attrs);
  installer::WriteAgentOpResult(false, err.Message());
  return 1;
}

// The release the page resolved earlier, as far as the record names it.
std::optional<installer::AgentRelease> cachedRelease(const installer::PendingAgentOp& rec) {
  if (!rec.AgentVersion.empty() && rec.AgentVersion != "latest") {
    return installer::AgentRelease{.Version = rec.AgentVersion, .Hash = rec.AgentHash};
  }
  if (!rec.AgentHash.empty()) return installer::AgentRelease{.Hash = rec.AgentHash};
  return std::nullopt;
}

installer::Options agentOptions(const installer::PendingAgentOp& rec, const std::string& dir) {
  installer::Options opts;
  opts.InstallDir = dir;
  opts.AutoStart = rec.AutoStart;
  opts.ToolboxMode = rec.ToolboxMode;
  opts.AllUsers = rec.AllUsers;
  opts.Port = rec.Port;
  opts.InteractiveProcesses = rec.InteractiveProcesses;
  opts.WindowsUser = rec.WindowsUser;
  opts.DeploymentsDir = rec.DeploymentsDir;
  opts.AgentVersion = rec.AgentVersion;
  opts.PredownloadedExe = rec.CachedAgentExePath;
  opts.CachedRelease = cachedRelease(rec);
  return opts;
}

// "start", "stop" and "restart" act on the service directly; other names are not service actions.
std::optional<int> runServiceAction(const Context& ctx, std::string_view op, const std::string& agentExe,
                                   logging::Logger& logger) {
  if (op == "start") {
    if (auto st = installer::StartService(ctx, agentExe); !st) {
      return agentHelperFailed("agent elevated start failed", {{"err", st.error()}}, st.error());
    }
  } else if (op == "stop") {
    if (auto st = installer::StopService(ctx, agentExe); !st) {
      return agentHelperFailed("agent elevated stop failed", {{"err", st.error()}}, st.error());
    }
  } else if (op == "restart") {
    // A service that is already stopped is no reason not to start it.
    if (auto st = installer::StopService(ctx, agentExe); !st) {
      LogWarn("agent elevated restart: stop", {{"err", st.error()}});
    }
    if (ctx.WaitFor(kRestartPause)) {
      const Error err = *ctx.Err();
      return agentHelperFailed("agent elevated restart failed", {{"err", err}}, err);
    }
    if (auto st = installer::StartService(ctx, agentExe); !st) {
      return agentHelperFailed("agent elevated restart failed", {{"err", st.error()}}, st.error());
    }
  } else {
    return std::nullopt;
  }
  installer::WriteAgentOpResult(true, {});
  LogInfo("agent elevated helper completed", {{"op", op}});
  logger.Close();
  return 0;
}

installer::Operation startAgentOperation(std::string_view op, const installer::Options& opts) {
  const Context ctx = Context::Background();
  if (op == "modify") return installer::RunModify(ctx, opts);
  if (op == "repair") return installer::RunRepair(ctx, opts);
  if (op == "uninstall") return installer::RunUninstall(ctx, opts.InstallDir);
  if (op == "reconfigure") return installer::RunAgentReconfigure(ctx, opts.InstallDir);
  return installer::Run(ctx, opts);  // "install" and any name not known
}

}  // namespace

int runToolboxSetupAll() {
  // First of all: from here on the executable on disk cannot be changed before it is copied.
  const Status pinned = installer::PinRunningExecutable();
  logging::Logger& logger = logging::Init();
  const installer::PendingToolboxSetup pending = installer::ReadAndDeletePendingToolboxSetup();
  LogInfo("toolbox all-users setup (elevated helper)", {{"version", HALVEX_VERSION_TEXT},
                                                         {"createStartMenu", pending.CreateStartMenu},
                                                         {"parentPid", pending.ParentPid}});
  if (!pinned) return toolboxHelperFailed("toolbox all-users setup failed", pinned.error());

  installer::Options opts;
  opts.AllUsers = true;
  opts.CreateStartMenu = pending.CreateStartMenu;
  opts.ExcludePIDs = {pending.ParentPid};
  const Status result = consumeProgress(installer::RunToolboxSetup(Context::Background(), HALVEX_VERSION_TEXT, opts));
  if (!result) return toolboxHelperFailed("toolbox all-users setup failed", result.error());
  installer::WriteToolboxSetupResult(true, {});
  LogInfo("toolbox all-users setup completed");
  logger.Close();
  return 0;
}

int runToolboxRepairAll() {
  // The repair copies this executable back when the installed one is missing.
  const Status pinned = installer::PinRunningExecutable();
  logging::Logger& logger = logging::Init();
  const installer::PendingToolboxSetup pending = installer::ReadAndDeletePendingToolboxSetup();
  const std::string dir = allUsersToolboxDir();
  LogInfo("toolbox all-users repair (elevated helper)", {{"dir", dir}, {"parentPid", pending.ParentPid}});
  if (!pinned) return toolboxHelperFailed("toolbox all-users repair failed", pinned.error());

  const Status result =
      consumeProgress(installer::RunToolboxRepair(Context::Background(), dir, HALVEX_VERSION_TEXT, true));
  if (!result) return toolboxHelperFailed("toolbox all-users repair failed", result.error());
  installer::WriteToolboxSetupResult(true, {});
  logger.Close();
  return 0;
}

int runToolboxUninstallAll() {
  logging::Logger& logger = logging::Init();
  (void)installer::ReadAndDeletePendingToolboxSetup();  // consumed; nothing in it matters here
  const std::string dir = allUsersToolboxDir();
  LogInfo("toolbox all-users uninstall (elevated helper)", {{"dir", dir}});
  const Status result = consumeProgress(installer::RunToolboxUninstall(Context::Background(), dir));
  if (!result) return toolboxHelperFailed("toolbox all-users uninstall failed", result.error());
  installer::WriteToolboxSetupResult(true, {});
  logger.Close();
  return 0;
}

int runAgentOpAll(std::string_view switchOp) {
  // An install, repair or modify for all users places a copy of this executable in the Agent's
  // folder, whose access list protects it.
  const Status pinned = installer::PinRunningExecutable();
  logging::Logger& logger = logging::Init();
  auto pending = installer::ReadAndDeletePendingAgentOp();
  if (!pending) return agentHelperFailed("read pending agent op", {{"err", pending.error()}}, pending.error());
  if (!pinned) return agentHelperFailed("agent elevated helper failed", {{"err", pinned.error()}}, pinned.error());
  const installer::PendingAgentOp rec = pending->value_or(installer::PendingAgentOp{});
  const std::string op = rec.Op.empty() ? std::string(switchOp) : rec.Op;

  std::string dir = rec.InstallDir;
  if (dir.empty()) dir = installer::DetectInstall().InstallDir;
  if (dir.empty()) dir = installer::DefaultInstallDir();
  LogInfo("agent elevated helper", {{"op", op}, {"dir", dir}, {"version", rec.AgentVersion}});
  const std::string agentExe = platform::PathJoin(dir, "HalvexAgent.exe");

  if (auto code = runServiceAction(Context::Background(), op, agentExe, logger)) return *code;

  const Status result = consumeProgress(startAgentOperation(op, agentOptions(rec, dir)));
  if (!result) {
    return agentHelperFailed("agent elevated helper failed", {{"op", op}, {"err", result.error()}}, result.error());
  }
  // The password reaches the waiting process only through the result file, never the log.
  const std::string password =
      (op == "install" || op == "repair") ? installer::ReadRootPasswordFile(dir) : std::string();
  if (!password.empty()) {
    installer::WriteAgentOpResultWithPassword(password);
  } else {
    installer::WriteAgentOpResult(true, {});
  }
  LogInfo("agent elevated helper completed", {{"op", op}});
  logger.Close();
  return 0;
}

UninstallDialogs NativeUninstallDialogs() { return {showNativeConfirm, showNativeError, showNativeInfo}; }

int confirmAndUninstallToolbox() { return confirmAndUninstallToolboxWith(NativeUninstallDialogs()); }

int confirmAndUninstallToolboxWith(const UninstallDialogs& dialogs) {
  logging::Logger& logger = logging::Init();
  const installer::InstallState st = installer::DetectInstall();
  if (!dialogs.confirm(kUninstallCaption, kUninstallQuestion)) {
    logger.Close();
    return 0;
  }
  const std::string dir =
      st.ToolboxInstallDir.empty() ? installer::ToolboxInstallDir(st.ToolboxAllUsers) : st.ToolboxInstallDir;
  const Status result = consumeProgress(installer::RunToolboxUninstall(Context::Background(), dir));
  if (!result) {
    LogError("toolbox uninstall failed", {{"err", result.error()}});
    dialogs.error(kToolboxCaption, "Uninstall failed:\n\n" + result.error().Message());
    return 1;
  }
  dialogs.info(kToolboxCaption, "Halvex Toolbox has been removed.");
  logger.Close();
  return 0;
}

}  // namespace halvex::cmd
