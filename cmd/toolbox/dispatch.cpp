#include "cmd/toolbox/dispatch.h"

#include "ui/webview_host.h"
#include "version.h"

namespace halvex::cmd {

namespace {

// The default path: no switch decided the mode. "/REPAIR" or "/UNINSTALL" without "/S" land here.
int defaultPath(const flags& f, std::string_view version, ModeHost& host) {
  const bool maintenance = f.repair || f.uninstall;
  if (!maintenance) {
    if (auto code = host.tryRunPortableToolboxUpdate()) return *code;
    if (host.findAndNotifyTray(kTrayWindowClass, kTrayOpenMessage)) return 0;
  }
  MutexLease installer = host.tryAcquireMutex(kInstallerMutexName);
  if (!installer.taken()) return 0;

  const installer::InstallState state = host.detectInstall();
  if (maintenance || !state.ToolboxInstalled) {
    const std::string_view mode = f.repair ? "repair" : f.uninstall ? "uninstall" : "install";
    return host.runApp(version, mode);
  }
  MutexLease tray = host.tryAcquireMutex(kTrayMutexName);
  if (!tray.taken()) return 0;
  return host.runToolbox(version, /*openAtStart=*/true);
}

}  // namespace

int dispatch(const flags& f, std::string_view version, ModeHost& host) {
  if (f.toolboxSetupAll) return host.runToolboxSetupAll();
  if (f.toolboxRepairAll) return host.runToolboxRepairAll();
  if (f.toolboxUninstallAll) return host.runToolboxUninstallAll();
  if (f.applyToolboxUpdateAll) return host.runApplyToolboxUpdate(true, f.parentPID, f.excludePID);
  if (f.applyToolboxUpdate) return host.runApplyToolboxUpdate(false, f.parentPID, f.excludePID);
  if (f.updateAll) return host.runLocalToolboxUpdate(f.parentPID, true);
  if (f.update) return host.runLocalToolboxUpdate(0, true);
  if (f.agentInstallAll) return host.runAgentOpAll("install");
  if (f.agentRepairAll) return host.runAgentOpAll("repair");
  if (f.agentUninstallAll) return host.runAgentOpAll("uninstall");
  if (f.agentModifyAll) return host.runAgentOpAll("modify");
  if (f.agentReconfigureAll) return host.runAgentOpAll("reconfigure");
  if (f.agentStartAll) return host.runAgentOpAll("start");
  if (f.agentStopAll) return host.runAgentOpAll("stop");
  if (f.agentRestartAll) return host.runAgentOpAll("restart");
  if (f.installAgent) return host.runApp(version, "agent-install");
  if (f.tray) {
    MutexLease tray = host.tryAcquireMutex(kTrayMutexName);
    if (!tray.taken()) return 0;
    return host.runToolbox(version, f.open);
  }
  if (f.silent) return host.runSilent(f);
  if (f.uninstallToolbox) return host.confirmAndUninstallToolbox();
  if (f.repairToolbox || f.modify) return host.runToolboxRepairGUI();
  return defaultPath(f, version, host);
}

int main(const std::vector<std::string>& args) {
  const flags f = parseFlags(args);
  // The browser host serves every window of this process to a local browser.
  if (f.browserHost) ui::SelectBrowserHost({.addressFile = f.browserHostFile});
  // Each mode opens the log as its first action (the silent mode only once it knows it is
  // elevated), so a process that merely hands over to a running hub leaves no log behind.
  SystemModeHost host;
  return dispatch(f, HALVEX_VERSION_TEXT, host);
}

}  // namespace halvex::cmd
