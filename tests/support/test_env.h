// Shared helpers for the tests that run against Wine's registry, services and file system.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace halvex::test {

// Folder of the built fixture executables (HALVEX_FIXTURES, a Linux path, seen through Z:).
std::string FixturePath(std::string_view fileName);
// The built HalvexToolbox.exe (HALVEX_TOOLBOX_EXE, a Linux path), as a Windows path.
std::string ToolboxExePath();
// A fresh, empty directory under the user's temp folder; removed by the destructor.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "halvex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Points TMP and TEMP of this process, and so of every child it starts, at a fresh folder for as
// long as it lives: hand-off files and helper logs of one test never meet another test's.
class PrivateTemp {
 public:
  PrivateTemp();
  ~PrivateTemp();
  PrivateTemp(const PrivateTemp&) = delete;
  PrivateTemp& operator=(const PrivateTemp&) = delete;
  // The folder, without a trailing separator.
  const std::string& path() const { return dir_.path(); }
  std::string file(std::string_view name) const { return dir_.file(name); }
  // Every log file the processes wrote there, concatenated.
  std::string AllLogs() const;

 private:
  TempDir dir_{"private-temp"};
  std::wstring oldTmp_, oldTemp_;
};

void CopyFileOrFail(std::string_view from, std::string_view to);
void WriteTextFile(std::string_view path, std::string_view text);
std::string ReadTextFile(std::string_view path);
void RemoveTree(std::string_view path);

}  // namespace halvex::test

namespace halvex::test {

// The state folder of the loopback test servers (HALVEX_SERVERS), as a Windows path.
std::string ServersDir();
// The port a test server listens on (from <servers>/<name>.port); 0 when it is not running.
int ServerPort(std::string_view name);

}  // namespace halvex::test
