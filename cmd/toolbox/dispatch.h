// Mode selection: which one job this process does, decided once from the command line and,
// when no switch decides it, from the state of the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/toolbox/flags.h"
#include "installer/detect.h"
#include "platform/window_messages.h"

namespace halvex::cmd {

inline constexpr std::string_view kTrayMutexName = "HalvexToolboxTrayMutex";
inline constexpr std::string_view kInstallerMutexName = "HalvexToolboxInstallerMutex";
inline constexpr std::string_view kTrayWindowClass = "HalvexToolboxTrayWnd";
inline constexpr unsigned kTrayOpenMessage = platform::msg::kTrayOpen;  // a second start asks the hub to show itself

// A single-instance role held by this process; releasing it (or destroying the lease) gives it up.
class MutexLease {
 public:
  MutexLease() = default;
  explicit MutexLease(std::function<void()> release) : release_(std::move(release)) {}
  ~MutexLease() { reset(); }
  MutexLease(MutexLease&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  MutexLease& operator=(MutexLease&& o) noexcept {
    if (this != &o) {
      reset();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  MutexLease(const MutexLease&) = delete;
  MutexLease& operator=(const MutexLease&) = delete;

  bool taken() const { return static_cast<bool>(release_); }
  void reset() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }

 private:
  std::function<void()> release_;
};

// Everything mode selection reaches outside itself: the mode entry points and the machine
// queries of the default path. The program uses SystemModeHost; tests record the decisions.
class ModeHost {
 public:
  virtual ~ModeHost() = default;

  virtual int runToolboxSetupAll() = 0;
  virtual int runToolboxRepairAll() = 0;
  virtual int runToolboxUninstallAll() = 0;
  virtual int runAgentOpAll(std::string_view op) = 0;
  virtual int confirmAndUninstallToolbox() = 0;
  virtual int runSilent(const flags& f) = 0;
  virtual int runApp(std::string_view version, std::string_view windowMode) = 0;  // app::Run
  virtual int runToolbox(std::string_view version, bool openAtStart) = 0;       // app::RunToolbox
  virtual int runToolboxRepairGUI() = 0;
  virtual int runApplyToolboxUpdate(bool allUsers, std::int64_t parentPID, std::int64_t excludePID) = 0;
  virtual int runLocalToolboxUpdate(std::int64_t parentPID, bool consoleReporting) = 0;

  // The exit code when a newer package took over (the process then ends with it), else nothing.
  virtual std::optional<int> tryRunPortableToolboxUpdate() = 0;
  virtual bool findAndNotifyTray(std::string_view windowClass, unsigned message) = 0;
  virtual MutexLease tryAcquireMutex(std::string_view name) = 0;
  virtual installer::InstallState detectInstall() = 0;
};

// Runs the first matching row of the mode table, or the default path; returns the exit code.
int dispatch(const flags& f, std::string_view version, ModeHost& host);

// The real host: calls the mode entry points of the program.
class SystemModeHost final : public ModeHost {
 public:
  int runToolboxSetupAll() override;
  int runToolboxRepairAll() override;
  int runToolboxUninstallAll() override;
  int runAgentOpAll(std::string_view op) override;
  int confirmAndUninstallToolbox() override;
  int runSilent(const flags& f) override;
  int runApp(std::string_view version, std::string_view windowMode) override;
  int runToolbox(std::string_view version, bool openAtStart) override;
  int runToolboxRepairGUI() override;
  int runApplyToolboxUpdate(bool allUsers, std::int64_t parentPID, std::int64_t excludePID) override;
  int runLocalToolboxUpdate(std::int64_t parentPID, bool consoleReporting) override;
  std::optional<int> tryRunPortableToolboxUpdate() override;
  bool findAndNotifyTray(std::string_view windowClass, unsigned message) override;
  MutexLease tryAcquireMutex(std::string_view name) override;
  installer::InstallState detectInstall() override;
};

// The process entry after the command line has been split: parse, select, run.
int main(const std::vector<std::string>& args);

}  // namespace halvex::cmd
