#include "installer/toolbox_flows.h"

#include <chrono>
#include <thread>

#include "installer/processes.h"
#include "installer/registry_records.h"
#include "installer/self_image.h"
#include "installer/shortcut.h"
#include "installer/toolbox_paths.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/text.h"

namespace halvex::installer {

namespace {

using namespace std::chrono_literals;

// Ends every other Toolbox (the spared ones aside) and gives the system a moment to release
// the executable file before it is replaced.
void endOtherToolboxes(const std::vector<std::int64_t>& excludePIDs) {
  KillOtherProcessesByNameExcept(kToolboxExeName, excludePIDs);
  std::this_thread::sleep_for(400ms);
}

// The folder comes from the Toolbox's uninstall entry, which for a per-user install lives in
// the user's own hive, and the removal may run elevated: only one of the two Toolbox install
// folders is ever handed to it, and only when no link on the way leads somewhere else.
bool isToolboxInstallFolder(const std::string& dir) {
  if (!pathsEqual(dir, ToolboxInstallDir(true)) && !pathsEqual(dir, ToolboxInstallDir(false))) return false;
  return pathsEqual(resolveLinks(dir), dir);
}

}  // namespace

Status runToolboxSetup(const Context&, std::string version, ProgressQueue& progress, Options opts) {
  const std::string dir = ToolboxInstallDir(opts.AllUsers);
  emit(progress, kStepPrepare, 10, "Preparing…");
  if (auto st = platform::CreateDirectories(dir); !st) return Wrap(st.error(), "create toolbox dir");

  auto self = platform::CurrentExecutablePath();
  if (!self) return Wrap(self.error(), "locate executable");
  const std::string source = resolveLinks(*self);
  const std::string target = platform::PathJoin(dir, kToolboxExeName);
  const std::string targetResolved = resolveLinks(target);

  if (!pathsEqual(source, targetResolved)) {
    emit(progress, kStepPrepare, 30, "Installing Halvex Toolbox…");
    const std::string from = source.empty() ? *self : source;
    endOtherToolboxes(opts.ExcludePIDs);
    // An elevated helper copies from the image it pinned at start (installer/self_image.h).
    if (auto st = copyRunningExecutable(from, target); !st) {
      LogInfo("toolbox setup: copy failed, ending other instances again", {{"err", st.error()}});
      endOtherToolboxes(opts.ExcludePIDs);
      if (auto again = copyRunningExecutable(from, target); !again) return Wrap(again.error(), "copy toolbox binary");
    }
  }

  emit(progress, kStepRegistry, 60, "Setting up auto-start…");
  if (auto st = WriteToolboxRunKey(target, opts.AllUsers); !st) return Wrap(st.error(), "write toolbox run key");

  emit(progress, kStepRegistry, 80, "Registering application…");
  if (auto st = WriteToolboxUninstallKey(target, version, opts.AllUsers); !st) {
    LogWarn("could not write toolbox uninstall key", {{"err", st.error()}});
  }

  if (opts.CreateStartMenu) {
    emit(progress, kStepRegistry, 90, "Creating Start Menu shortcut…");
    if (auto st = CreateToolboxStartMenuShortcut(target, opts.AllUsers); !st) {
      LogWarn("could not create Start Menu shortcut", {{"err", st.error()}});
    }
  }

  emit(progress, kStepDone, 100, "Halvex Toolbox installed successfully.");
  return {};
}

Status runToolboxRepair(const Context&, std::string installDir, std::string version, bool allUsers,
                        ProgressQueue& progress) {
  // A bare file name would put the executable and the Run value's target in whatever folder
  // this process happens to run in.
  if (installDir.empty()) return Fail("no toolbox install directory given");
  const std::string target = platform::PathJoin(installDir, kToolboxExeName);
  emit(progress, kStepPrepare, 20, "Checking installation…");

  if (!platform::FileExists(target)) {
    auto source = platform::CurrentExecutablePath();
    if (!source) return Wrap(source.error(), "restore toolbox binary");
    emit(progress, kStepPrepare, 40, "Restoring application files…");
    if (auto st = platform::CreateDirectories(installDir); !st) return Wrap(st.error(), "create toolbox dir");
    if (auto st = copyRunningExecutable(*source, target); !st) return Wrap(st.error(), "restore toolbox binary");
  }

  emit(progress, kStepRegistry, 65, "Restoring auto-start entry…");
  if (auto st = WriteToolboxRunKey(target, allUsers); !st) return Wrap(st.error(), "write toolbox run key");

  emit(progress, kStepRegistry, 85, "Registering application…");
  if (auto st = WriteToolboxUninstallKey(target, version, allUsers); !st) {
    LogWarn("could not re-write toolbox uninstall key", {{"err", st.error()}});
  }

  // The Start Menu shortcut is neither checked nor recreated.
  emit(progress, kStepDone, 100, "Halvex Toolbox repaired successfully.");
  return {};
}

Status runToolboxUninstall(const Context&, std::string installDir, ProgressQueue& progress) {
  emit(progress, kStepRegistry, 20, "Removing from startup…");
  (void)DeleteToolboxRunKey();

  emit(progress, kStepRegistry, 50, "Cleaning up…");
  DeleteToolboxUninstallKey();
  DeleteToolboxStartMenuShortcut();

  if (!installDir.empty()) {
    if (isToolboxInstallFolder(installDir)) {
      emit(progress, kStepCleanup, 75, "Removing files…");
      scheduleDirectoryRemoval(installDir);
    } else {
      LogWarn("toolbox uninstall: folder is not a Toolbox install folder; left in place", {{"dir", installDir}});
    }
  }

  // Other Toolbox instances, the Agent, the region and the update folder outside installDir stay.
  emit(progress, kStepDone, 100, "Halvex Toolbox has been removed.");
  return {};
}

platform::HiddenCommand directoryRemovalCommand(std::string_view dir) {
  // -LiteralPath: brackets in a folder name are wildcards to -Path and could match other folders.
  platform::HiddenCommand cmd = platform::HiddenCmd(
      "powershell",
      {"-WindowStyle", "Hidden", "-NonInteractive", "-Command",
       fmt::format("Start-Sleep -Seconds 2; Remove-Item -Recurse -Force -ErrorAction SilentlyContinue -LiteralPath {}",
                   platform::PowerShellQuote(dir))});
  cmd.capture = platform::OutputCapture::None;
  // A process whose current folder is inside the folder would keep it from being removed.
  cmd.workingDir = platform::PathDir(dir);
  return cmd;
}

void scheduleDirectoryRemoval(std::string_view dir) {
  auto started = platform::StartHidden(directoryRemovalCommand(dir));
  if (!started) LogWarn("scheduleDirectoryRemoval: failed to launch cleanup", {{"err", started.error()}});
}

}  // namespace halvex::installer
