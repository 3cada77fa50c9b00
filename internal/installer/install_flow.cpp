#include "installer/install_flow.h"

#include <windows.h>

#include <optional>

#include "installer/agent_config.h"
#include "installer/agent_exe.h"
#include "installer/download.h"
#include "installer/firewall.h"
#include "installer/install_dir.h"
#include "installer/registry_records.h"
#include "installer/release.h"
#include "installer/service_control.h"
#include "installer/toolbox_paths.h"
#include "installer/verify.h"
#include "logging/log.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/utf.h"

namespace halvex::installer {

namespace {

void deleteFileIfPresent(const std::string& path, std::string_view warning) {
  if (DeleteFileW(platform::ToUtf16Lossy(path).c_str())) return;
  const DWORD err = GetLastError();
  if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND && !warning.empty()) {
    LogWarn(warning, {{"err", Error::FromWin32(err)}});
  }
}

// The release to start from: the page's cached one, else a version-only release for a pinned
// version, else none (the newest is looked up).
std::optional<AgentRelease> initialRelease(const Options& opts) {
  if (opts.CachedRelease) return opts.CachedRelease;
  if (!opts.AgentVersion.empty() && opts.AgentVersion != "latest") return AgentRelease{opts.AgentVersion, "", ""};
  return std::nullopt;
}

// Everything from the service installation on: a failure removes the service again (and, on
// a first install, the executable) and carries the service's last state and log tail.
class Rollback {
 public:
  Rollback(const Options& opts, std::string exePath, bool entryExisted)
      : installDir_(opts.InstallDir), exePath_(std::move(exePath)), entryExisted_(entryExisted) {}

  // The rollback runs to its end even when the flow was cancelled: a half-installed service
  // must not stay behind, so it is not bound to the flow's context.
  std::unexpected<Error> fail(Error failure) const {
    const std::string detail = FormatServiceFailureDetail(installDir_);
    const Context cleanup = Context::Background();
    if (auto st = StopService(cleanup, exePath_); !st) LogWarn("rollback: stop service", {{"err", st.error()}});
    if (auto st = RemoveService(cleanup, exePath_); !st) LogWarn("rollback: remove service", {{"err", st.error()}});
    if (!entryExisted_) deleteFileIfPresent(exePath_, "rollback: remove agent exe");
    return std::unexpected(Error::WrapText(failure, failure.Message() + detail));
  }

 private:
  std::string installDir_;
  std::string exePath_;
  bool entryExisted_;
};

// The executable that was in place when the flow began. It is stopped before the new one is
// placed, and it stays the Agent until the new one has taken its name: a failure before that
// point leaves it where it is and starts its service again if the service was running.
class PreviousAgent {
 public:
  explicit PreviousAgent(std::string exePath) : exePath_(std::move(exePath)) {}

  void stop(const Context& ctx) {
    auto info = QueryServiceExitInfo();
    wasRunning_ = info && info->state == SERVICE_RUNNING;
    EnsureAgentBinaryUnlocked(ctx, exePath_);
  }

  // The flow failed before the new executable was in place. Like a rollback, the restart is
  // not bound to the flow's context: a cancelled flow still leaves the Agent as it found it.
  std::unexpected<Error> keep(Error failure) const {
    if (wasRunning_) {
      if (auto st = StartService(Context::Background(), exePath_); !st) {
        LogWarn("could not restart the previous agent", {{"err", st.error()}});
      } else {
        LogInfo("previous agent kept and restarted", {{"exe", exePath_}});
      }
    }
    return std::unexpected(std::move(failure));
  }

 private:
  std::string exePath_;
  bool wasRunning_ = false;
};

// Moves the verified side file over the executable. The side file stays when that fails, so a
// second attempt can follow; a running executable that cannot be replaced is moved aside first.
Status swapIntoPlace(const std::string& side, const std::string& exePath) {
  auto replaced = platform::RenameFile(side, exePath, /*writeThrough=*/true);
  if (replaced) return {};
  Error cause = replaced.error();
  const std::string aside = exePath + ".old";
  (void)platform::RemoveFile(aside);
  if (platform::RenameFile(exePath, aside)) {
    auto placed = platform::RenameFile(side, exePath, /*writeThrough=*/true);
    if (placed) {
      (void)platform::RemoveFile(aside);  // stays behind while it is still in use
      return {};
    }
    cause = placed.error();
    (void)platform::RenameFile(aside, exePath);
  }
  return std::unexpected(Error::WrapText(cause, fmt::format("rename {} → {}: {}", side, exePath, cause.Message())));
}

// Puts the verified side file in place; when that fails, unlocks the executable and tries once
// more. The side file is gone afterwards either way.
Status placeSideFile(const Context& ctx, const std::string& side, const std::string& exePath) {
  Status placed = swapIntoPlace(side, exePath);
  if (!placed) {
    EnsureAgentBinaryUnlocked(ctx, exePath);
    placed = swapIntoPlace(side, exePath);
  }
  if (!placed) deleteFileIfPresent(side, "");
  return placed;
}

}  // namespace

std::string AgentSideFilePath(std::string_view installDir) {
  return platform::PathJoin(installDir, std::string(kAgentExeName) + ".new");
}

Status runInstall(const Context& ctx, ProgressQueue& progress, Options opts) {
  return runInstallWith(ctx, progress, std::move(opts), InstallLimits{});
}

Status runInstallWith(const Context& ctx, ProgressQueue& progress, Options opts, const InstallLimits& limits) {
  emit(progress, kStepPrepare, 2, "Preparing…");
  // Settled before anything is changed or recorded: absolute, and a folder that may hold it.
  auto installDir = CheckAgentInstallDir(opts.InstallDir);
  if (!installDir) return std::unexpected(installDir.error());
  opts.InstallDir = *installDir;
  const std::string exePath = platform::PathJoin(opts.InstallDir, kAgentExeName);
  // The new executable is fetched and verified beside the old one and only then takes its name,
  // so a failed download or a bad digest never costs a working Agent its executable.
  const std::string side = AgentSideFilePath(opts.InstallDir);

  if (auto st = PrepareAgentInstallDir(opts.InstallDir); !st) return st;
  const bool entryExisted = AgentARPExists();
  PreviousAgent previous(exePath);
  if (platform::FileExists(exePath)) {
    emit(progress, kStepService, 3, "Stopping Halvex Agent service…");
    previous.stop(ctx);
  }

  std::optional<AgentRelease> release = initialRelease(opts);
  if (!opts.PredownloadedExe.empty()) {
    if (!release || release->Hash.empty()) {
      emit(progress, kStepFetch, 6, "Resolving agent version…");
      auto fetched = FetchAgentRelease(ctx);
      if (!fetched) {
        if (!release) return previous.keep(Error::Wrap(fetched.error(), "fetch agent release"));
        LogWarn("could not re-fetch agent release after predownload", {{"err", fetched.error()}});
      } else {
        if (release && !release->Version.empty() && fetched->Version.empty()) fetched->Version = release->Version;
        release = *fetched;
      }
    }
    emit(progress, kStepVerify, 8, "Verifying downloaded agent…");
    // A release without a digest cannot vouch for the file: that fails like a mismatch.
    if (auto st = VerifyHash(opts.PredownloadedExe, release->Hash); !st) {
      deleteFileIfPresent(opts.PredownloadedExe, "");
      return previous.keep(Error::Wrap(st.error(), "pre-downloaded agent integrity check failed"));
    }
    emit(progress, kStepDownload, 12, "Installing agent files…");
    if (auto st = copyFile(opts.PredownloadedExe, side); !st) {
      EnsureAgentBinaryUnlocked(ctx, exePath);
      if (auto again = copyFile(opts.PredownloadedExe, side); !again) {
        return previous.keep(Error::Wrap(again.error(), "copy pre-downloaded agent"));
      }
    }
    // The file was checked in the user's temporary folder, which other processes of the user
    // can write; what counts is the copy in the install folder.
    if (auto st = VerifyHash(side, release->Hash); !st) {
      deleteFileIfPresent(side, "");
      return previous.keep(Error::Wrap(st.error(), "pre-downloaded agent integrity check failed"));
    }
    if (auto st = placeSideFile(ctx, side, exePath); !st) {
      return previous.keep(Error::Wrap(st.error(), "copy pre-downloaded agent"));
    }
    emit(progress, kStepVerify, 18, "Agent files ready.");
  } else {
    emit(progress, kStepFetch, 4, "Checking for latest version…");
    if (!release) {
      auto fetched = FetchAgentRelease(ctx);
      if (!fetched) return previous.keep(Error::Wrap(fetched.error(), "fetch agent release"));
      release = *fetched;
    }
    LogInfo("agent release resolved", {{"version", release->Version}, {"url", release->DownloadURL}});
    emit(progress, kStepDownload, 6, fmt::format("Downloading Halvex Agent {}…", release->Version));
    auto onProgress = [&](std::int64_t done, std::int64_t total) {
      const double pct = total > 0 ? 6.0 + 34.0 * static_cast<double>(done) / static_cast<double>(total) : 0.0;
      emit(progress, kStepDownload, pct, fmt::format("Downloading… {} / {}", fmtBytes(done), fmtBytes(total)), true,
           done, total);
    };
    if (auto st = Download(ctx, release->DownloadURL, side, onProgress); !st) {
      // Something may still hold the files; the second attempt reports no bytes.
      EnsureAgentBinaryUnlocked(ctx, exePath);
      if (auto again = Download(ctx, release->DownloadURL, side); !again) {
        return previous.keep(Error::Wrap(again.error(), "download agent"));
      }
    }
    emit(progress, kStepVerify, 42, "Verifying download…");
    if (auto st = VerifyHash(side, release->Hash); !st) {
      deleteFileIfPresent(side, "");
      return previous.keep(Error::Wrap(st.error(), "integrity check failed"));
    }
    if (auto st = placeSideFile(ctx, side, exePath); !st) return previous.keep(Error::Wrap(st.error(), "download agent"));
  }

  emit(progress, kStepConfig, 50, "Saving configuration…");
  if (auto st = WriteConfig(ctx, platform::PathJoin(opts.InstallDir, kAgentConfigFile), exePath, opts); !st) {
    return Wrap(st.error(), "write config");
  }
  emit(progress, kStepFirewall, 58, "Configuring firewall…");
  if (auto st = AddFirewallRules(exePath); !st) LogWarn("firewall rules not applied", {{"err", st.error()}});

  emit(progress, kStepService, 66, "Installing Windows service…");
  if (auto st = InstallService(ctx, exePath, opts.AutoStart); !st) return Wrap(st.error(), "install service");

  const Rollback rollback(opts, exePath, entryExisted);
  emit(progress, kStepService, 78, "Starting service…");
  if (auto st = StartService(ctx, exePath); !st) return rollback.fail(Error::Wrap(st.error(), "start service"));
  if (auto st = WaitServiceRunning(ctx, limits.serviceRunning); !st) {
    return rollback.fail(Error::Wrap(st.error(), "Halvex Agent service failed to start"));
  }
  emit(progress, kStepService, 82, "Waiting for agent to initialize…");
  auto password = WaitRootTxt(ctx, opts.InstallDir, limits.rootTxt);
  if (!password) return rollback.fail(Error::Wrap(password.error(), "agent did not create root.txt"));
  emit(progress, kStepService, 88, "Waiting for agent HTTP…");
  const int port = opts.Port > 0 ? opts.Port : kAgentDefaultPort;
  if (auto st = WaitAgentHTTPRunning(ctx, port, limits.http); !st) {
    return rollback.fail(Error::Wrap(st.error(), "agent HTTP not ready"));
  }

  const std::string version = release ? release->Version : std::string();
  if (version.empty() || version == "latest") {
    return rollback.fail(Error("could not resolve agent version for registration"));
  }
  emit(progress, kStepRegistry, 94, "Registering application…");
  if (auto st = WriteUninstallKeys(opts.InstallDir, version); !st) {
    return rollback.fail(Error::Wrap(st.error(), "write uninstall keys"));
  }
  if (opts.ToolboxMode) {
    // A Run value for all users starts the Toolbox in every administrator's session: it names
    // the same protected copy as the uninstall entry, never the package that ran the install.
    auto toolbox = opts.AllUsers ? MachineToolboxPath(opts.InstallDir) : platform::CurrentExecutablePath();
    Status run = toolbox ? WriteToolboxRunKey(*toolbox, opts.AllUsers) : Status(std::unexpected(toolbox.error()));
    if (!run) LogWarn("could not write toolbox run key", {{"err", run.error()}});
  }
  emit(progress, kStepDone, 100, fmt::format("Halvex Agent {} installed successfully.", version), false, 0, 0,
       *password);
  return {};
}

}  // namespace halvex::installer
