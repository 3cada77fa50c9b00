#include "cmd/toolbox/silent.h"

#include <windows.h>

#include "installer/detect.h"
#include "installer/toolbox_paths.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/text.h"
#include "version.h"

namespace halvex::cmd {

namespace {

// The handles as inherited: the mode does not attach to a console, so its lines are seen
// only when the caller redirected them. A write error is ignored.
void writeTo(DWORD stdId, std::string_view text) {
  HANDLE h = GetStdHandle(stdId);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string targetDir(const flags& f, const installer::InstallState& st) {
  return f.dir.empty() ? st.InstallDir : f.dir;
}

int runSilentInstall(const flags& f) {
  installer::Options opts;
  opts.InstallDir = f.dir.empty() ? installer::DefaultInstallDir() : f.dir;
  opts.AutoStart = parseBool(f.autoStart, true);
  return runWithProgress(installer::Run(Context::Background(), opts), &installErrorCodes());
}

int runSilentRepair(const flags& f, const installer::InstallState& st) {
  const std::string dir = targetDir(f, st);
  if (dir.empty()) {
    writeTo(STD_ERROR_HANDLE, "error: no existing installation found\n");
    return 1;
  }
  installer::Options opts;
  opts.InstallDir = dir;
  return runWithProgress(installer::RunRepair(Context::Background(), opts), nullptr);
}

int runSilentModify(const flags& f, const installer::InstallState& st) {
  installer::Options opts;
  opts.InstallDir = targetDir(f, st);
  opts.AutoStart = parseBool(f.autoStart, st.HasAutoStart);
  return runWithProgress(installer::RunModify(Context::Background(), opts), nullptr);
}

int runSilentUninstall(const flags& f, const installer::InstallState& st) {
  return runWithProgress(installer::RunUninstall(Context::Background(), targetDir(f, st)), nullptr);
}

}  // namespace

const ErrorCodeTable& installErrorCodes() {
  // Tried in this order: an integrity failure is named as such; a failed download, and a failed
  // release lookup before it, get their own code even when the server's reason mentions a
  // service ("503 Service Unavailable"), so a script can tell "release service down" from
  // "Agent service broken".
  static const ErrorCodeTable table = {
      {"integrity", 4},
      {"download agent", 3},
      {"fetch agent release", 3},
      {"download failed", 3},
      {"service", 5},
  };
  return table;
}

bool parseBool(std::string_view word, bool fallback) {
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
  return fallback;
}

std::string progressLine(double pct, std::string_view message) {
  return fmt::format("[{:5.1f}%] {}\n", pct, message);
}

int exitCodeFor(std::string_view errorText, const ErrorCodeTable* table) {
  if (!table) return 1;
  const std::string lower = platform::ToLower(errorText);
  for (const auto& [key, code] : *table) {
    if (lower.find(key) != std::string::npos) return code;
  }
  return 1;
}

int runWithProgress(installer::Operation op, const ErrorCodeTable* table) {
  while (auto ev = op.progress->Pop()) writeTo(STD_OUTPUT_HANDLE, progressLine(ev->Pct, ev->Message));
  Status result = op.AwaitResult();
  if (!result) {
    writeTo(STD_ERROR_HANDLE, "error: " + result.error().Message() + "\n");
    return exitCodeFor(result.error().Message(), table);
  }
  writeTo(STD_OUTPUT_HANDLE, "Done.\n");
  return 0;
}

int runSilent(const flags& given) {
  if (!platform::IsElevated()) {
    writeTo(STD_ERROR_HANDLE, "error: administrator privileges required\n");
    return 6;
  }
  logging::Logger& logger = logging::Init();
  LogInfo("silent mode start", {{"version", HALVEX_VERSION_TEXT}});
  const installer::InstallState st = installer::DetectInstall();
  // A relative /DIR= means the folder the script ran in; every operation gets it absolute, so
  // what is recorded does not depend on where a later repair happens to be started.
  flags f = given;
  if (!f.dir.empty()) {
    if (auto absolute = platform::AbsolutePath(f.dir)) f.dir = *absolute;
  }

  int code = 0;
  if (f.uninstall) {
    code = runSilentUninstall(f, st);
  } else if (f.repair) {
    code = runSilentRepair(f, st);
  } else if (f.modify) {
    code = runSilentModify(f, st);
  } else {
    code = runSilentInstall(f);
  }
  LogInfo("silent mode end", {{"code", code}});
  // The copy is left for failed runs too: that is when a script's author needs the log most.
  // It is best effort: a copy that fails does not change the run's outcome.
  const std::string logFile = logger.LogFilePath();
  if (!f.logPath.empty() && !logFile.empty() && logFile != f.logPath) {
    (void)platform::CopyWholeFile(logFile, f.logPath);
  }
  logger.Close();
  return code;
}

}  // namespace halvex::cmd
