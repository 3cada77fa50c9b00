// A copy of the PowerShell stand-in (tests/fixtures/powershell) put first on this process's
// PATH, which the product searches for "powershell.exe"; children started meanwhile inherit it.
// Every call is recorded in a log file; answer() sets what the next calls print and return.
#pragma once

#include <windows.h>

#include <string>

#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex::test {

class PowerShellStandIn {
 public:
  PowerShellStandIn() {
    CopyFileOrFail(FixturePath("powershell.exe"), dir_.file("powershell.exe"));
    oldPath_ = env(L"PATH");
    SetEnvironmentVariableW(L"PATH", (platform::ToUtf16Lossy(dir_.path()) + L";" + oldPath_).c_str());
    SetEnvironmentVariableW(L"HALVEX_PS_LOG", platform::ToUtf16Lossy(log()).c_str());
  }
  ~PowerShellStandIn() {
    SetEnvironmentVariableW(L"PATH", oldPath_.c_str());
    for (const wchar_t* v : {L"HALVEX_PS_LOG", L"HALVEX_PS_STDOUT", L"HALVEX_PS_STDERR", L"HALVEX_PS_EXIT"}) {
      SetEnvironmentVariableW(v, nullptr);
    }
  }
  void answer(const std::string& out, int exitCode = 0, const std::string& err = "") {
    SetEnvironmentVariableW(L"HALVEX_PS_STDOUT", platform::ToUtf16Lossy(out).c_str());
    SetEnvironmentVariableW(L"HALVEX_PS_STDERR", platform::ToUtf16Lossy(err).c_str());
    SetEnvironmentVariableW(L"HALVEX_PS_EXIT", std::to_wstring(exitCode).c_str());
  }
  std::string log() const { return dir_.file("calls.log"); }
  std::string calls() const { return GetFileAttributesW(platform::ToUtf16Lossy(log()).c_str()) == INVALID_FILE_ATTRIBUTES
                                         ? std::string()
                                         : ReadTextFile(log()); }

 private:
  static std::wstring env(const wchar_t* name) {
    const DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
    std::wstring v(need, L'\0');
    if (need > 0) v.resize(GetEnvironmentVariableW(name, v.data(), need));
    return v;
  }
  TempDir dir_{"ps-stand-in"};
  std::wstring oldPath_;
};

}  // namespace halvex::test
