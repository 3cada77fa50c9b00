#include "cmd/toolbox/update_modes.h"

#include <windows.h>

#include <string>

#include "cmd/toolbox/msgbox.h"
#include "installer/detect.h"
#include "installer/handoff.h"
#include "installer/self_image.h"
#include "installer/toolbox_paths.h"
#include "installer/version.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "platform/console.h"
#include "platform/elevation.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/setup_window.h"
#include "version.h"

namespace halvex::cmd {

namespace {

constexpr std::string_view kCaption = "Halvex Toolbox";
constexpr std::string_view kMissingPending = "missing pending update file";

std::int64_t ownPID() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

// The version of an executable as the update compares it: its version resource, or the
// program's own version when it has none.
std::string packageVersion(std::string_view exe) {
  std::string v = installer::ExeProductVersion(exe);
  return v.empty() || v == "0" ? std::string(HALVEX_VERSION_TEXT) : v;
}

int applyFailed(const Error& err) {
  LogError("apply toolbox update failed", {{"err", err}});
  installer::WriteToolboxUpdateResult(false, err.Message());
  return kUpdateExitFailed;
}

int missingPending(bool logIt) {
  if (logIt) LogError("apply toolbox update: missing pending file");
  installer::WriteToolboxUpdateResult(false, kMissingPending);
  return kUpdateExitMissing;
}

// Puts the staged build of the record in place. An all-users install is checked once more in
// the install folder itself: the staged file lies in the user's own folder and may have been
// exchanged since the unelevated side checked it.
int applyRecord(const UpdateModeSystem& sys, const installer::PendingToolboxUpdate& rec, std::int64_t parent,
                std::int64_t excluded) {
  installer::ToolboxUpdateParams params{
      .StagedPath = rec.StagedPath,
      .TargetDir = rec.TargetDir,
      .Version = rec.Version,
      .AllUsers = rec.AllUsers,
      .ParentPID = parent,
      .KeepStaged = false,
      .ExpectedSHA256 = rec.SHA256,
  };
  if (excluded > 0) params.ExcludePIDs.push_back(excluded);
  if (rec.AllUsers && rec.SHA256.empty()) {
    return applyFailed(Error("integrity check of the update failed: the pending update names no SHA-256"));
  }
  if (sys.tuneApply) sys.tuneApply(params);
  if (auto st = installer::ApplyToolboxUpdate(Context::Background(), params); !st) return applyFailed(st.error());
  installer::WriteToolboxUpdateResult(true, "");
  return kUpdateExitOK;
}

int applyFirstStage(const UpdateModeSystem& sys, std::int64_t excludePID) {
  auto kept = installer::ReadPendingToolboxUpdate();
  if (!kept) return missingPending(true);

  if (kept->AllUsers && !sys.isElevated()) {
    auto self = sys.executablePath();
    if (!self) {
      LogError("apply toolbox update: executable path", {{"err", self.error()}});
      installer::WriteToolboxUpdateResult(false, self.error().Message());
      return kUpdateExitFailed;
    }
    const std::string params = fmt::format("/APPLY_TOOLBOX_UPDATE_ALL /PARENT={} /EXCLUDE={}", kept->ParentPid, ownPID());
    auto code = sys.runElevated(*self, params);
    if (!code) {
      LogError("apply toolbox update: elevation failed", {{"err", code.error()}});
      installer::WriteToolboxUpdateResult(false, "Elevation cancelled or failed");
      return kUpdateExitElevation;
    }
    return static_cast<int>(*code);  // the elevated stage wrote the result
  }

  auto rec = installer::ReadAndDeletePendingToolboxUpdate();
  if (!rec) return missingPending(false);
  return applyRecord(sys, *rec, rec->ParentPid, excludePID);
}

int applyElevatedStage(const UpdateModeSystem& sys, std::int64_t parentPID, std::int64_t excludePID) {
  auto rec = installer::ReadAndDeletePendingToolboxUpdate();
  if (!rec) return missingPending(true);
  const std::int64_t parent = parentPID >= 1 ? parentPID : rec->ParentPid;
  return applyRecord(sys, *rec, parent, excludePID);
}

}  // namespace

UpdateModeSystem UpdateModeSystem::Native() {
  return {
      .isElevated = platform::IsElevated,
      .executablePath = platform::CurrentExecutablePath,
      .runElevated = platform::RunElevatedExeAndWait,
      .cliMessage = platform::CLIMessage,
      .infoBox = showNativeInfo,
      .showProgress =
          [](std::string_view message) -> std::function<void()> {
        std::shared_ptr<platform::SetupWindow> window = platform::NewSetupWindow();
        window->SetMessage(message);
        return [window] { window->Close(); };
      },
      .tuneApply = nullptr,
  };
}

int runApplyToolboxUpdate(bool allUsers, std::int64_t parentPID, std::int64_t excludePID) {
  return runApplyToolboxUpdateWith(UpdateModeSystem::Native(), allUsers, parentPID, excludePID);
}

int runApplyToolboxUpdateWith(const UpdateModeSystem& sys, bool allUsers, std::int64_t parentPID,
                              std::int64_t excludePID) {
  logging::Logger& logger = logging::Init();
  const int code = allUsers ? applyElevatedStage(sys, parentPID, excludePID) : applyFirstStage(sys, excludePID);
  logger.Close();
  return code;
}

int runLocalToolboxUpdate(std::int64_t excludedPID, bool attachConsole) {
  return runLocalToolboxUpdateWith(UpdateModeSystem::Native(), excludedPID, attachConsole);
}

int runLocalToolboxUpdateWith(const UpdateModeSystem& sys, std::int64_t excludedPID, bool attachConsole) {
  logging::Logger& logger = logging::Init();
  if (attachConsole) platform::AttachParentConsole();
  auto finish = [&](int code) {
    logger.Close();
    return code;
  };
  auto error = [&](std::string_view text) { sys.cliMessage(text, true); };
  auto print = [&](std::string_view text) { sys.cliMessage(text, false); };

  const installer::InstallState state = installer::DetectInstall();
  if (state.ToolboxInstallDir.empty()) {
    error("No Halvex Toolbox install found. Install the toolbox first, then run /UPDATE.");
    return finish(kUpdateExitMissing);
  }
  auto self = sys.executablePath();
  if (!self) {
    error("Could not resolve this executable: " + self.error().Message());
    return finish(kUpdateExitFailed);
  }
  const std::string installed = platform::PathJoin(state.ToolboxInstallDir, installer::kToolboxExeName);
  if (installer::PathsEqual(*self, installed)) {
    print("Already running from the installed toolbox path; nothing to update.");
    return finish(kUpdateExitOK);
  }
  if (state.ToolboxAllUsers && !sys.isElevated()) {
    print("All-users install requires elevation…");
    auto code = sys.runElevated(*self, fmt::format("/UPDATE_ALL /PARENT={}", ownPID()));
    if (!code) {
      error("Elevation failed: " + code.error().Message());
      return finish(kUpdateExitElevation);
    }
    if (*code != 0) {
      error(fmt::format("Update failed (exit code {}).", *code));
      return finish(static_cast<int>(*code));
    }
    print("Done.");
    return finish(kUpdateExitOK);
  }

  // The package is copied from this process's own image, which nobody can exchange meanwhile.
  (void)installer::PinRunningExecutable();
  const std::string version = packageVersion(*self);
  print(fmt::format("Updating installed toolbox at {} to {}…", state.ToolboxInstallDir, version));
  installer::ToolboxUpdateParams params{
      .StagedPath = *self,
      .TargetDir = state.ToolboxInstallDir,
      .Version = version,
      .AllUsers = state.ToolboxAllUsers,
      .ParentPID = 0,
      .KeepStaged = true,
      .FromRunningImage = installer::PathsEqual(*self, platform::CurrentExecutablePath().value_or("")),
  };
  if (excludedPID > 0) params.ExcludePIDs.push_back(excludedPID);
  if (sys.tuneApply) sys.tuneApply(params);
  if (auto st = installer::ApplyToolboxUpdate(Context::Background(), params); !st) {
    error("Update failed: " + st.error().Message());
    LogError("local toolbox update failed", {{"err", st.error()}});
    return finish(kUpdateExitFailed);
  }
  print("Done.");
  return finish(kUpdateExitOK);
}

bool tryRunPortableToolboxUpdate(int* exitCode) {
  return tryRunPortableToolboxUpdateWith(UpdateModeSystem::Native(), exitCode);
}

bool tryRunPortableToolboxUpdateWith(const UpdateModeSystem& sys, int* exitCode) {
  const installer::InstallState state = installer::DetectInstall();
  if (state.ToolboxInstallDir.empty()) return false;
  auto self = sys.executablePath();
  if (!self) return false;
  const std::string installedExe = platform::PathJoin(state.ToolboxInstallDir, installer::kToolboxExeName);
  if (installer::PathsEqual(*self, installedExe)) return false;

  const std::string own = packageVersion(*self);
  const std::string installed = installer::ExeProductVersion(installedExe);
  if (installer::CompareVersions(own, installed) == 1) {
    auto close = sys.showProgress("Updating Halvex Toolbox…");
    *exitCode = runLocalToolboxUpdateWith(sys, 0, false);
    if (close) close();
    return true;
  }
  if (installer::VersionsEqual(own, installed) || installed.empty()) {
    sys.infoBox(kCaption, fmt::format("Halvex Toolbox is already up to date (v{}).", own));
  } else {
    sys.infoBox(kCaption, fmt::format("This package (v{}) is older than the installed version (v{}).", own, installed));
  }
  *exitCode = kUpdateExitOK;
  return true;
}

}  // namespace halvex::cmd
