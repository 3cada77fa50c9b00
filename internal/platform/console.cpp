#include "platform/console.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/utf.h"

namespace halvex::platform {

namespace {

// The opened console handles become the process's standard streams and are never closed.
HANDLE openDevice(const wchar_t* device, DWORD access) {
  return CreateFileW(device, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

void writeLine(DWORD stdId, std::string_view text) {
  HANDLE h = GetStdHandle(stdId);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  std::string line(text);
  line += "\r\n";
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A real console wants UTF-16 to show non-ASCII text correctly.
    const std::wstring wide = ToUtf16Lossy(line);
    DWORD written = 0;
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// A standard handle the process was started with that leads to a file or a pipe.
bool redirected(DWORD stdId) {
  HANDLE h = GetStdHandle(stdId);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  const DWORD type = GetFileType(h);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

}  // namespace

void AttachParentConsole() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // One output handle serves both streams; a device that cannot be opened keeps the old one.
  // A stream the starter redirected ("HalvexToolbox.exe /UPDATE > out.txt", a script's pipe)
  // stays where it was sent.
  if (HANDLE out = openDevice(L"CONOUT$", GENERIC_READ | GENERIC_WRITE); out != INVALID_HANDLE_VALUE) {
    if (!redirected(STD_OUTPUT_HANDLE)) SetStdHandle(STD_OUTPUT_HANDLE, out);
    if (!redirected(STD_ERROR_HANDLE)) SetStdHandle(STD_ERROR_HANDLE, out);
  }
  if (HANDLE in = openDevice(L"CONIN$", GENERIC_READ); in != INVALID_HANDLE_VALUE) {
    if (!redirected(STD_INPUT_HANDLE)) SetStdHandle(STD_INPUT_HANDLE, in);
  }
}

bool consoleLikelyVisible() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

int MessageBoxNoOwner(std::string_view caption, std::string_view text, unsigned style) {
  const std::wstring wcaption = ToUtf16Lossy(caption);
  const std::wstring wtext = ToUtf16Lossy(text);
  return MessageBoxW(nullptr, wtext.c_str(), wcaption.c_str(), style);
}

void messageBox(std::string_view caption, std::string_view text) { MessageBoxNoOwner(caption, text, MB_ICONERROR); }

void CLIMessage(std::string_view text, bool isError) {
  AttachParentConsole();
  if (isError) {
    writeLine(STD_ERROR_HANDLE, text);
    if (!consoleLikelyVisible()) messageBox("Halvex Toolbox", text);
    return;
  }
  writeLine(STD_OUTPUT_HANDLE, text);
}

}  // namespace halvex::platform
