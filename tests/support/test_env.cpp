#include "support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/utf.h"

namespace halvex::test {

namespace {

// A Linux path from ctest's environment: Wine maps the root to Z:.
std::string windowsPathFromEnv(const char* variable) {
  const char* dir = std::getenv(variable);
  std::string base = dir ? dir : ".";
  if (!base.empty() && base.front() == '/') {
    for (char& c : base) {
      if (c == '/') c = '\\';
    }
    base = "Z:" + base;
  }
  return base;
}

}  // namespace

std::string FixturePath(std::string_view fileName) {
  return windowsPathFromEnv("HALVEX_FIXTURES") + "\\" + std::string(fileName);
}

std::string ToolboxExePath() {
  std::string p = HALVEX_TOOLBOX_EXE;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return "Z:" + p;
}

std::string ServersDir() { return windowsPathFromEnv("HALVEX_SERVERS"); }

int ServerPort(std::string_view name) {
  const std::string text = ReadTextFile(ServersDir() + "\\" + std::string(name) + ".port");
  return text.empty() ? 0 : std::atoi(text.c_str());
}

TempDir::TempDir(std::string_view prefix) {
  static std::atomic<int> counter = 0;
  wchar_t tmp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, tmp);
  path_ = platform::ToUtf8Lossy(tmp) + std::string(prefix) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(counter++);
  RemoveTree(path_);
  CreateDirectoryW(platform::ToUtf16Lossy(path_).c_str(), nullptr);
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::file(std::string_view name) const { return path_ + "\\" + std::string(name); }

namespace {
std::wstring getEnv(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return std::wstring(buf, n < 32768 ? n : 0);
}
}  // namespace

PrivateTemp::PrivateTemp() : oldTmp_(getEnv(L"TMP")), oldTemp_(getEnv(L"TEMP")) {
  const std::wstring dir = platform::ToUtf16Lossy(dir_.path());
  SetEnvironmentVariableW(L"TMP", dir.c_str());
  SetEnvironmentVariableW(L"TEMP", dir.c_str());
}

PrivateTemp::~PrivateTemp() {
  SetEnvironmentVariableW(L"TMP", oldTmp_.empty() ? nullptr : oldTmp_.c_str());
  SetEnvironmentVariableW(L"TEMP", oldTemp_.empty() ? nullptr : oldTemp_.c_str());
}

std::string PrivateTemp::AllLogs() const {
  std::string all;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW(platform::ToUtf16Lossy(dir_.file("*.log")).c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return all;
  do {
    all += ReadTextFile(dir_.file(platform::ToUtf8Lossy(fd.cFileName)));
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  return all;
}

void CopyFileOrFail(std::string_view from, std::string_view to) {
  ASSERT_TRUE(CopyFileW(platform::ToUtf16Lossy(from).c_str(), platform::ToUtf16Lossy(to).c_str(), FALSE))
      << "copy " << from << " to " << to << ": " << GetLastError();
}

void WriteTextFile(std::string_view path, std::string_view text) {
  std::ofstream out(std::filesystem::path(platform::ToUtf16Lossy(path)), std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadTextFile(std::string_view path) {
  std::ifstream in(std::filesystem::path(platform::ToUtf16Lossy(path)), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void RemoveTree(std::string_view path) {
  std::wstring wpath = platform::ToUtf16Lossy(path);
  if (wpath.empty()) return;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW((wpath + L"\\*").c_str(), &fd);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = wpath + L"\\" + name;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(platform::ToUtf8Lossy(child));
      } else {
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  }
  RemoveDirectoryW(wpath.c_str());
}

}  // namespace halvex::test
