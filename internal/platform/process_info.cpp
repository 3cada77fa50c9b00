#include "platform/process_info.h"

#include <windows.h>

#include <limits>
#include <vector>

#include "platform/handles.h"
#include "platform/hidden_cmd.h"
#include "platform/paths.h"
#include "platform/utf.h"

namespace halvex::platform {

bool ProcessExists(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<DWORD>::max()) return false;
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return false;
  DWORD code = 0;
  return GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

bool IsElevated() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

Result<std::string> CurrentExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return FailWin32("GetModuleFileNameW");
    if (n < buf.size()) return ToUtf8(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return Fail("GetModuleFileNameW: path too long");
    buf.resize(buf.size() * 2);
  }
}

Status StartProgram(std::string_view exePath) {
  std::wstring commandLine = BuildCommandLine(std::string(exePath), {});
  auto exe = ToUtf16(exePath);
  if (!exe) return Wrap(exe.error(), "start program");
  auto dir = ToUtf16(PathDir(exePath));
  if (!dir) return Wrap(dir.error(), "start program");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe->c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      dir->empty() ? nullptr : dir->c_str(), &si, &pi)) {
    return FailWin32f("start {}", exePath);
  }
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  return {};
}

}  // namespace halvex::platform
