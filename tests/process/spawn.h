// Starting fixture processes in the background for the process tests, and copies of fixture
// images under names no other test or process uses.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/hidden_cmd.h"
#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex::test {

struct Spawned {
  platform::UniqueHandle process;
  DWORD pid = 0;

  bool exitedWithin(DWORD ms) const { return WaitForSingleObject(process.get(), ms) == WAIT_OBJECT_0; }
  ~Spawned() {
    if (process && !exitedWithin(0)) TerminateProcess(process.get(), 1);
  }
  Spawned() = default;
  Spawned(Spawned&&) = default;
};

// Starts the program without waiting for it; an empty result when it could not start.
inline Spawned SpawnDetached(const std::string& exe, const std::vector<std::string>& args = {}) {
  std::wstring line = platform::BuildCommandLine(exe, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  Spawned s;
  if (!CreateProcessW(platform::ToUtf16Lossy(exe).c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    return s;
  }
  CloseHandle(pi.hThread);
  s.process.reset(pi.hProcess);
  s.pid = pi.dwProcessId;
  return s;
}

// A copy of a fixture under a name unique to this test process: "<stem>-<pid>.exe".
inline std::string UniqueImageName(const std::string& stem) {
  return stem + "-" + std::to_string(GetCurrentProcessId()) + ".exe";
}

}  // namespace halvex::test
