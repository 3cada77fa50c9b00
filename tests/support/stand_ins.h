// The stand-in netsh.exe and powershell.exe (tests/fixtures) put first on this process's PATH,
// where the product looks for them; child processes inherit the setting. Each records what it
// was run with, so tests can read back the exact commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace halvex::test {

// Sets an environment variable of this process for its lifetime and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// This process's PATH.
std::string CurrentPath();

// netsh.exe stand-in; Wine's own netsh stays on PATH behind it, so the lookup has to pick ours.
class StandInNetsh {
 public:
  struct Run {
    std::vector<std::string> args;
    bool showWindowFlag = false;  // STARTF_USESHOWWINDOW was given
    std::string showWindow;       // STARTUPINFO.wShowWindow
  };

  StandInNetsh();
  // Exit codes by run, comma-separated ("0,5"); the last one holds for later runs.
  void exitCodes(const std::string& codes);
  void output(const std::string& out, const std::string& err);
  std::vector<Run> runs() const;
  void forget();  // starts the record afresh
  const TempDir& bin() const { return bin_; }

  static std::vector<std::vector<std::string>> argsOf(const std::vector<Run>& runs);
  static std::vector<std::string> deleteRule(const std::string& name);

 private:
  TempDir bin_{"halvex-netsh"};
  ScopedEnv path_, log_, exit_, out_, err_;
};

// powershell.exe stand-in.
class StandInPowerShell {
 public:
  StandInPowerShell();
  // What the next calls answer.
  void answer(const std::string& out, int exitCode = 0, const std::string& err = "");
  // The record also says how each call was started (window flags, current folder).
  void recordStart();
  // Every call so far: "call\narg: …\n…"; empty when there was none.
  std::string calls() const;
  // Waits up to the limit for a call to be recorded (for commands started without waiting).
  std::string waitForCalls(int limitMs) const;

 private:
  TempDir dir_{"ps-stand-in"};
  ScopedEnv path_, log_, start_, out_, err_, exit_;
};

}  // namespace halvex::test
