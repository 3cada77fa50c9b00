#include "platform/elevation.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/hidden_cmd.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/utf.h"

namespace halvex::platform {

namespace {

// The bare STARTUPINFOW both token starts use: nothing but its size.
STARTUPINFOW bareStartupInfo() {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  return si;
}

// Closes both handles of a process that was started and is left to run on its own.
void releaseProcess(PROCESS_INFORMATION& pi) {
  UniqueHandle thread(pi.hThread);
  UniqueHandle process(pi.hProcess);
}

}  // namespace

Result<std::uint32_t> RunElevatedAndWait(std::string_view parameters) {
  auto self = CurrentExecutablePath();
  if (!self) return std::unexpected(self.error());
  return RunElevatedExeAndWait(*self, parameters);
}

Result<std::uint32_t> RunElevatedExeAndWait(std::string_view exePath, std::string_view parameters) {
  if (exePath.empty()) return Fail("executable path required");
  auto file = ToUtf16(exePath);
  if (!file) return Wrap(file.error(), "executable path");
  auto params = ToUtf16(parameters);
  if (!params) return Wrap(params.error(), "parameters");
  const std::wstring dir = ToUtf16Lossy(PathDir(exePath));

  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  // No error box from the shell: the caller reports the failure in its own words, and a modal
  // box would hold the waiting thread until someone clicks it. The consent prompt is not affected.
  sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  sei.hwnd = nullptr;
  sei.lpVerb = L"runas";
  sei.lpFile = file->c_str();
  sei.lpParameters = params->empty() ? nullptr : params->c_str();
  sei.lpDirectory = dir.c_str();
  sei.nShow = SW_HIDE;
  BOOL started = FALSE;
  {
    // The shell may hand the verb to COM objects; a thread that already chose its apartment
    // keeps it. The apartment ends before the long wait below.
    ComApartment com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    started = ShellExecuteExW(&sei);
  }
  // A declined consent prompt is not told apart from a file that could not be started.
  if (!started) return Fail("elevation request rejected or cancelled");
  if (sei.hProcess == nullptr) return Fail("ShellExecuteEx did not return a process handle");
  UniqueHandle process(sei.hProcess);

  const DWORD wait = WaitForSingleObject(process.get(), INFINITE);
  if (wait == WAIT_FAILED) return Wrap(Error::LastWin32(), "wait for elevated process");
  if (wait != WAIT_OBJECT_0) return Failf("wait for elevated process: unexpected status {}", wait);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return Wrap(Error::LastWin32(), "get elevated exit code");
  return static_cast<std::uint32_t>(code);
}

std::string buildCmdLine(std::string_view exePath, const std::vector<std::string>& args) {
  return ToUtf8Lossy(BuildCommandLine(std::string(exePath), args));
}

Status launchDetached(std::string_view exePath, const std::vector<std::string>& args) {
  auto application = ToUtf16(exePath);
  if (!application) return Wrap(application.error(), "launchDetached");
  std::wstring commandLine = BuildCommandLine(std::string(exePath), args);
  STARTUPINFOW si = bareStartupInfo();
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application->c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &si, &pi)) {
    return Wrap(Error::LastWin32(), "launchDetached");
  }
  releaseProcess(pi);
  return {};
}

Result<UniqueHandle> acquireShellToken() {
  HWND shell = GetShellWindow();
  if (shell == nullptr) return Fail("GetShellWindow returned NULL");
  DWORD pid = 0;
  GetWindowThreadProcessId(shell, &pid);
  if (pid == 0) return Fail("GetWindowThreadProcessId returned pid=0");
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return Wrapf(Error::LastWin32(), "OpenProcess(shell pid={})", pid);
  UniqueHandle token;
  if (!OpenProcessToken(process.get(), TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY, token.put())) {
    return Wrap(Error::LastWin32(), "OpenProcessToken(shell)");
  }
  return token;
}

Result<UniqueHandle> duplicatePrimaryToken(HANDLE shellToken) {
  UniqueHandle primary;
  if (!DuplicateTokenEx(shellToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, primary.put())) {
    return Wrap(Error::LastWin32(), "DuplicateTokenEx");
  }
  return primary;
}

void enablePrivilegeIfPresent(std::string_view privilegeName) {
  UniqueHandle own;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, own.put())) return;
  const std::wstring name = ToUtf16Lossy(privilegeName);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  if (!LookupPrivilegeValueW(nullptr, name.c_str(), &tp.Privileges[0].Luid)) return;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // A token that does not hold the privilege answers ERROR_NOT_ALL_ASSIGNED and stays unchanged.
  AdjustTokenPrivileges(own.get(), FALSE, &tp, sizeof tp, nullptr, nullptr);
}

Status createProcessWithToken(HANDLE token, std::string_view exePath, const std::vector<std::string>& args) {
  auto application = ToUtf16(exePath);
  if (!application) return Wrap(application.error(), "CreateProcessWithTokenW");
  std::wstring commandLine = ToUtf16Lossy(buildCmdLine(exePath, args));
  STARTUPINFOW si = bareStartupInfo();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessWithTokenW(token, 0, application->c_str(), commandLine.data(), CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &pi)) {
    return Wrap(Error::LastWin32(), "CreateProcessWithTokenW");
  }
  releaseProcess(pi);
  return {};
}

Status createProcessAsUser(HANDLE token, std::string_view exePath, const std::vector<std::string>& args) {
  auto application = ToUtf16(exePath);
  if (!application) return Wrap(application.error(), "CreateProcessAsUserW");
  std::wstring commandLine = ToUtf16Lossy(buildCmdLine(exePath, args));
  STARTUPINFOW si = bareStartupInfo();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessAsUserW(token, application->c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return Wrap(Error::LastWin32(), "CreateProcessAsUserW");
  }
  releaseProcess(pi);
  return {};
}

}  // namespace halvex::platform
