#include "support/stand_ins.h"

#include <windows.h>

#include <sstream>

#include "platform/utf.h"

namespace halvex::test {

namespace {

std::wstring envW(const wchar_t* name) {
  const DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
  std::wstring value(need, L'\0');
  if (need > 0) value.resize(GetEnvironmentVariableW(name, value.data(), need));
  return value;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(platform::ToUtf16Lossy(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void setEnv(const wchar_t* name, const std::string& value) {
  SetEnvironmentVariableW(name, platform::ToUtf16Lossy(value).c_str());
}

}  // namespace

ScopedEnv::ScopedEnv(const wchar_t* name, const std::string& value) : name_(name) {
  if (GetEnvironmentVariableW(name, nullptr, 0) > 0) old_ = envW(name);
  setEnv(name, value);
}

ScopedEnv::~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

std::string CurrentPath() { return platform::ToUtf8Lossy(envW(L"PATH")); }

StandInNetsh::StandInNetsh()
    : path_(L"PATH", bin_.path() + ";" + CurrentPath()),
      log_(L"HALVEX_NETSH_LOG", bin_.file("netsh.log")),
      exit_(L"HALVEX_NETSH_EXIT", "0"),
      out_(L"HALVEX_NETSH_OUT", ""),
      err_(L"HALVEX_NETSH_ERR", "") {
  CopyFileOrFail(FixturePath("netsh.exe"), bin_.file("netsh.exe"));
}

void StandInNetsh::exitCodes(const std::string& codes) { setEnv(L"HALVEX_NETSH_EXIT", codes); }

void StandInNetsh::output(const std::string& out, const std::string& err) {
  setEnv(L"HALVEX_NETSH_OUT", out);
  setEnv(L"HALVEX_NETSH_ERR", err);
}

void StandInNetsh::forget() { DeleteFileW(platform::ToUtf16Lossy(bin_.file("netsh.log")).c_str()); }

std::vector<StandInNetsh::Run> StandInNetsh::runs() const {
  std::vector<Run> all;
  std::stringstream in(ReadTextFile(bin_.file("netsh.log")));
  Run run;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("arg:")) {
      run.args.push_back(line.substr(4));
    } else if (line.starts_with("showwindow:")) {
      run.showWindowFlag = line == "showwindow:yes";
    } else if (line.starts_with("show:")) {
      run.showWindow = line.substr(5);
    } else if (line == "end") {
      all.push_back(std::move(run));
      run = {};
    }
  }
  return all;
}

std::vector<std::vector<std::string>> StandInNetsh::argsOf(const std::vector<Run>& runs) {
  std::vector<std::vector<std::string>> args;
  for (const auto& r : runs) args.push_back(r.args);
  return args;
}

std::vector<std::string> StandInNetsh::deleteRule(const std::string& name) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + name};
}

StandInPowerShell::StandInPowerShell()
    : path_(L"PATH", dir_.path() + ";" + CurrentPath()),
      log_(L"HALVEX_PS_LOG", dir_.file("calls.log")),
      start_(L"HALVEX_PS_LOG_START", ""),
      out_(L"HALVEX_PS_STDOUT", ""),
      err_(L"HALVEX_PS_STDERR", ""),
      exit_(L"HALVEX_PS_EXIT", "0") {
  CopyFileOrFail(FixturePath("powershell.exe"), dir_.file("powershell.exe"));
}

void StandInPowerShell::answer(const std::string& out, int exitCode, const std::string& err) {
  setEnv(L"HALVEX_PS_STDOUT", out);
  setEnv(L"HALVEX_PS_STDERR", err);
  setEnv(L"HALVEX_PS_EXIT", std::to_string(exitCode));
}

void StandInPowerShell::recordStart() { setEnv(L"HALVEX_PS_LOG_START", "1"); }

std::string StandInPowerShell::calls() const {
  const std::string log = dir_.file("calls.log");
  return exists(log) ? ReadTextFile(log) : std::string();
}

std::string StandInPowerShell::waitForCalls(int limitMs) const {
  for (int waited = 0; waited < limitMs; waited += 100) {
    std::string text = calls();
    // A record is complete once the stand-in has closed the file; its last line ends the record.
    if (!text.empty() && text.back() == '\n') return text;
    Sleep(100);
  }
  return calls();
}

}  // namespace halvex::test
