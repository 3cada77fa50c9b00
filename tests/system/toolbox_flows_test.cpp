// The Toolbox's own setup, repair and uninstall, each run by a Toolbox process of its own (the
// flow host fixture copied as HalvexToolbox.exe) against Wine's registry, file system, process
// list and shell objects. The real install locations of the prefix are used and cleared.
#include "installer/toolbox_flows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <sstream>

#include "installer/detect.h"
#include "installer/endpoints.h"
#include "installer/registry_records.h"
#include "installer/shortcut.h"
#include "installer/toolbox_paths.h"
#include "platform/hidden_cmd.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/utf.h"
#include "support/stand_ins.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

using platform::registry::Key;

struct HostRun {
  std::uint32_t exitCode = 255;
  std::vector<std::string> events;  // "<pct> <step> <message>" per progress event
  std::string log;                  // the run's log file
  std::string stderrText;
};

// Runs a Toolbox process (a copy of the flow host) with a flow's arguments.
HostRun runToolbox(const std::string& exe, std::vector<std::string> args) {
  auto cmd = platform::HiddenCmd(exe, std::move(args));
  cmd.capture = platform::OutputCapture::Separate;
  auto out = platform::RunHidden(cmd);
  EXPECT_TRUE(out) << out.error().Message();
  HostRun run;
  if (!out) return run;
  run.exitCode = out->exitCode;
  run.stderrText = out->stderrText;
  std::stringstream lines(out->stdoutText);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("log: ")) {
      run.log = line.substr(5);
    } else if (line.starts_with("[")) {
      const auto close = line.find("%] ");
      std::string pct = line.substr(1, close - 1);
      pct.erase(0, pct.find_first_not_of(' '));
      run.events.push_back(pct + " " + line.substr(close + 3));
    }
  }
  return run;
}

std::string readValue(HKEY root, std::string_view path, std::string_view name) {
  auto key = Key::Open(root, path);
  return key ? key->ReadString(name).value_or("<missing>") : "<no key>";
}

std::uint32_t readDword(HKEY root, std::string_view path, std::string_view name) {
  auto key = Key::Open(root, path);
  return key ? key->ReadDword(name).value_or(0xFFFFFFFF) : 0xFFFFFFFF;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(platform::ToUtf16Lossy(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::uint64_t fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(platform::ToUtf16Lossy(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// What a .lnk file says, read from its bytes (Wine's shell objects write shortcuts but cannot
// read their properties back): the link target from the link information, and the strings.
struct Shortcut {
  std::string target;
  std::string description;
  std::string workingDir;
  std::string iconLocation;
  std::int32_t iconIndex = -1;
};

Shortcut readShortcut(const std::string& path) {
  const std::string b = test::ReadTextFile(path);
  Shortcut s;
  auto u16 = [&](size_t at) { return at + 2 <= b.size() ? static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8) : 0; };
  auto u32 = [&](size_t at) {
    std::uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  if (b.size() < 0x4C || u32(0) != 0x4C) return s;
  const std::uint32_t flags = u32(0x14);
  s.iconIndex = static_cast<std::int32_t>(u32(0x38));
  size_t at = 0x4C;
  if (flags & 0x1) at += 2 + u16(at);  // target ID list
  if (flags & 0x2) {                    // link information: local base path + common suffix
    const size_t info = at;
    const std::uint32_t size = u32(info);
    const std::uint32_t headerSize = u32(info + 4);
    auto cstr = [&](size_t from) { return from < b.size() ? std::string(b.c_str() + from) : std::string(); };
    if (headerSize >= 0x24 && u32(info + 0x1C) != 0) {
      std::wstring wide;
      for (size_t p = info + u32(info + 0x1C); p + 1 < b.size() && u16(p) != 0; p += 2) wide += static_cast<wchar_t>(u16(p));
      s.target = platform::ToUtf8Lossy(wide);
    } else if (u32(info + 8) & 0x1) {
      s.target = cstr(info + u32(info + 0x10)) + cstr(info + u32(info + 0x18));
    }
    at += size;
  }
  const bool unicode = flags & 0x80;
  auto readString = [&]() {
    const std::uint16_t count = u16(at);
    at += 2;
    std::string text;
    if (unicode) {
      std::wstring wide;
      for (std::uint16_t i = 0; i < count; ++i) wide += static_cast<wchar_t>(u16(at + 2 * i));
      text = platform::ToUtf8Lossy(wide);
      at += 2 * count;
    } else {
      text = b.substr(at, count);
      at += count;
    }
    while (!text.empty() && text.back() == '\0') text.pop_back();  // Wine counts the terminator
    return text;
  };
  if (flags & 0x04) s.description = readString();
  if (flags & 0x08) readString();  // relative path
  if (flags & 0x10) s.workingDir = readString();
  if (flags & 0x20) readString();  // arguments
  if (flags & 0x40) s.iconLocation = readString();
  return s;
}

void clearToolboxFromMachine() {
  (void)DeleteToolboxRunKey();
  DeleteToolboxUninstallKey();
  DeleteToolboxStartMenuShortcut();
  test::RemoveTree(ToolboxInstallDir(false));
  test::RemoveTree(ToolboxInstallDir(true));
}

class ToolboxFlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearToolboxFromMachine();
    CreateDirectoryW(platform::ToUtf16Lossy(dl_.file("Downloads")).c_str(), nullptr);
    test::CopyFileOrFail(test::FixturePath("toolbox_flow_host.exe"), downloaded());
  }
  void TearDown() override { clearToolboxFromMachine(); }

  // The package the user started: a Toolbox outside its install folder.
  std::string downloaded() const { return dl_.file("Downloads\\HalvexToolbox.exe"); }

  test::TempDir dl_{"toolbox-flows"};
};

TEST_F(ToolboxFlowsTest, PerUserSetupWritesEveryRecordAndRunsAgainFromTheInstalledCopy) {
  const HostRun setup = runToolbox(downloaded(), {"setup", "per-user", "--start-menu"});
  ASSERT_EQ(setup.exitCode, 0u) << setup.stderrText;
  EXPECT_EQ(setup.events, (std::vector<std::string>{
                              "10.0 prepare Preparing…", "30.0 prepare Installing Halvex Toolbox…",
                              "60.0 registry Setting up auto-start…", "80.0 registry Registering application…",
                              "90.0 registry Creating Start Menu shortcut…",
                              "100.0 done Halvex Toolbox installed successfully."}));

  const std::string dir = ToolboxInstallDir(false);
  const std::string exe = platform::PathJoin(dir, "HalvexToolbox.exe");
  ASSERT_TRUE(platform::FileExists(exe));
  EXPECT_EQ(test::ReadTextFile(exe), test::ReadTextFile(downloaded()));
  EXPECT_FALSE(exists(exe + ".tmp"));

  EXPECT_EQ(readValue(HKEY_CURRENT_USER, kRunKey, "HalvexToolbox"), "\"" + exe + "\" --tray");
  EXPECT_EQ(readValue(HKEY_LOCAL_MACHINE, kRunKey, "HalvexToolbox"), "<missing>");
  const std::string site = Endpoint(EndpointId::ProductSite);
  const std::pair<const char*, std::string> values[] = {
      {"DisplayName", "Halvex Toolbox"},
      {"Publisher", "Tessor Software GmbH"},
      {"HelpLink", site + "/docs"},
      {"URLInfoAbout", site},
      {"DisplayVersion", "1.0.9"},
      {"InstallLocation", dir},
      {"DisplayIcon", exe + ",0"},
      {"UninstallString", "\"" + exe + "\" /UNINSTALL_TOOLBOX"},
      {"ModifyPath", "\"" + exe + "\" /MODIFY"},
  };
  for (const auto& [name, want] : values) {
    EXPECT_EQ(readValue(HKEY_CURRENT_USER, kToolboxUninstallKey, name), want) << name;
  }
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, kToolboxUninstallKey, "EstimatedSize"), fileSize(exe) / 1024);
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, kToolboxUninstallKey, "NoModify"), 0u);
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, kToolboxUninstallKey, "NoRepair"), 0u);
  EXPECT_FALSE(Key::Open(HKEY_LOCAL_MACHINE, kToolboxUninstallKey));

  const std::string lnk = startMenuShortcutPath(false);
  ASSERT_TRUE(platform::FileExists(lnk));
  const Shortcut link = readShortcut(lnk);
  EXPECT_TRUE(platform::EqualFold(link.target, exe)) << link.target;
  EXPECT_EQ(link.description, "Halvex Toolbox");
  EXPECT_EQ(link.workingDir, dir);
  EXPECT_EQ(link.iconLocation, exe);
  EXPECT_EQ(link.iconIndex, 0);
  EXPECT_FALSE(exists(startMenuShortcutPath(true)));

  const InstallState st = DetectInstall();
  EXPECT_TRUE(st.ToolboxInstalled);
  EXPECT_EQ(st.ToolboxInstallDir, dir);
  EXPECT_FALSE(st.ToolboxAllUsers);

  // Started from the installed copy itself: nothing is copied, nothing ended, the rest runs.
  FILETIME before{}, after{};
  {
    platform::UniqueFile f(CreateFileW(platform::ToUtf16Lossy(exe).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    GetFileTime(f.get(), nullptr, nullptr, &before);
  }
  ASSERT_TRUE(Key::Open(HKEY_CURRENT_USER, kRunKey, KEY_SET_VALUE)->DeleteValue("HalvexToolbox"));
  const HostRun again = runToolbox(exe, {"setup", "per-user"});
  ASSERT_EQ(again.exitCode, 0u) << again.stderrText;
  EXPECT_EQ(again.events, (std::vector<std::string>{"10.0 prepare Preparing…", "60.0 registry Setting up auto-start…",
                                                    "80.0 registry Registering application…",
                                                    "100.0 done Halvex Toolbox installed successfully."}));
  {
    platform::UniqueFile f(CreateFileW(platform::ToUtf16Lossy(exe).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    GetFileTime(f.get(), nullptr, nullptr, &after);
  }
  EXPECT_EQ(CompareFileTime(&before, &after), 0) << "the installed executable was not rewritten";
  EXPECT_EQ(readValue(HKEY_CURRENT_USER, kRunKey, "HalvexToolbox"), "\"" + exe + "\" --tray");
}

TEST_F(ToolboxFlowsTest, AllUsersSetupGoesToProgramFilesAndTheMachineHive) {
  const HostRun setup = runToolbox(downloaded(), {"setup", "all-users", "--start-menu"});
  ASSERT_EQ(setup.exitCode, 0u) << setup.stderrText;
  const std::string dir = ToolboxInstallDir(true);
  const std::string exe = platform::PathJoin(dir, "HalvexToolbox.exe");
  ASSERT_TRUE(platform::FileExists(exe));
  EXPECT_EQ(readValue(HKEY_LOCAL_MACHINE, kRunKey, "HalvexToolbox"), "\"" + exe + "\" --tray");
  EXPECT_EQ(readValue(HKEY_CURRENT_USER, kRunKey, "HalvexToolbox"), "<missing>");
  EXPECT_EQ(readValue(HKEY_LOCAL_MACHINE, kToolboxUninstallKey, "InstallLocation"), dir);
  EXPECT_EQ(readValue(HKEY_LOCAL_MACHINE, kToolboxUninstallKey, "UninstallString"),
            "\"" + exe + "\" /UNINSTALL_TOOLBOX");
  EXPECT_FALSE(Key::Open(HKEY_CURRENT_USER, kToolboxUninstallKey));
  ASSERT_TRUE(platform::FileExists(startMenuShortcutPath(true)));
  EXPECT_TRUE(platform::EqualFold(readShortcut(startMenuShortcutPath(true)).target, exe));
  EXPECT_FALSE(exists(startMenuShortcutPath(false)));
  const InstallState st = DetectInstall();
  EXPECT_TRUE(st.ToolboxAllUsers);
  EXPECT_EQ(st.ToolboxInstallDir, dir);

  // Without the Start Menu choice there is no shortcut step.
  DeleteToolboxStartMenuShortcut();
  const HostRun plain = runToolbox(downloaded(), {"setup", "all-users"});
  ASSERT_EQ(plain.exitCode, 0u) << plain.stderrText;
  for (const auto& ev : plain.events) EXPECT_FALSE(ev.starts_with("90.0")) << ev;
  EXPECT_FALSE(exists(startMenuShortcutPath(true)));
}

// A Toolbox still running from the target is ended before the copy; one whose id is listed in
// ExcludePIDs survives, and when it is the one holding the target, the target is moved aside.
TEST_F(ToolboxFlowsTest, SetupEndsRunningCopiesButSparesTheListedOne) {
  const std::string dir = ToolboxInstallDir(false);
  ASSERT_TRUE(platform::CreateDirectories(dir));
  const std::string target = platform::PathJoin(dir, "HalvexToolbox.exe");
  const std::string other = dl_.file("other\\HalvexToolbox.exe");
  ASSERT_TRUE(platform::CreateDirectories(platform::PathDir(other)));
  test::CopyFileOrFail(test::FixturePath("sleeper.exe"), target);
  test::CopyFileOrFail(test::FixturePath("sleeper.exe"), other);

  // Every process started here is ended when the test leaves, whatever the outcome.
  struct Running {
    platform::UniqueHandle process;
    ~Running() {
      if (process) TerminateProcess(process.get(), 0);
    }
    HANDLE get() const { return process.get(); }
  };
  auto start = [](const std::string& exe) {
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    std::wstring line = L"\"" + platform::ToUtf16Lossy(exe) + L"\"";
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    return Running{platform::UniqueHandle(pi.hProcess)};
  };
  auto alive = [](const Running& p) { return WaitForSingleObject(p.get(), 0) == WAIT_TIMEOUT; };

  // The installed hub is running from the target; another instance is the one that asked.
  Running hub = start(target);
  Running asker = start(other);
  const HostRun setup = runToolbox(downloaded(), {"setup", "per-user", "--exclude=" + std::to_string(GetProcessId(asker.get()))});
  ASSERT_EQ(setup.exitCode, 0u) << setup.stderrText;
  EXPECT_EQ(WaitForSingleObject(hub.get(), 5000), WAIT_OBJECT_0) << "the running installed copy was ended";
  EXPECT_TRUE(alive(asker)) << "the listed process is spared";
  EXPECT_EQ(test::ReadTextFile(target), test::ReadTextFile(downloaded()));
  EXPECT_FALSE(exists(target + ".tmp"));

  // Now the spared one runs from the target itself: the copy moves it aside and takes its name.
  test::CopyFileOrFail(test::FixturePath("sleeper.exe"), target);
  Running spared = start(target);
  const HostRun locked = runToolbox(downloaded(), {"setup", "per-user", "--exclude=" + std::to_string(GetProcessId(spared.get()))});
  ASSERT_EQ(locked.exitCode, 0u) << locked.stderrText;
  EXPECT_TRUE(alive(spared));
  EXPECT_EQ(test::ReadTextFile(target), test::ReadTextFile(downloaded()));
  EXPECT_FALSE(exists(target + ".tmp"));
  // A running executable cannot be deleted, only renamed: it stays aside until a later copy.
  ASSERT_TRUE(exists(target + ".old"));
  EXPECT_EQ(test::ReadTextFile(target + ".old"), test::ReadTextFile(test::FixturePath("sleeper.exe")));
}

TEST_F(ToolboxFlowsTest, RepairRestoresTheExecutableAndTheRegistryOnly) {
  ASSERT_EQ(runToolbox(downloaded(), {"setup", "per-user"}).exitCode, 0u);
  const std::string dir = ToolboxInstallDir(false);
  const std::string exe = platform::PathJoin(dir, "HalvexToolbox.exe");

  // The executable exists: only the Run value and the entry are written again.
  ASSERT_TRUE(Key::Open(HKEY_CURRENT_USER, kRunKey, KEY_SET_VALUE)->DeleteValue("HalvexToolbox"));
  DeleteToolboxUninstallKey();
  const HostRun keep = runToolbox(downloaded(), {"repair", dir, "per-user"});
  ASSERT_EQ(keep.exitCode, 0u) << keep.stderrText;
  EXPECT_EQ(keep.events, (std::vector<std::string>{"20.0 prepare Checking installation…",
                                                   "65.0 registry Restoring auto-start entry…",
                                                   "85.0 registry Registering application…",
                                                   "100.0 done Halvex Toolbox repaired successfully."}));
  EXPECT_EQ(readValue(HKEY_CURRENT_USER, kRunKey, "HalvexToolbox"), "\"" + exe + "\" --tray");
  EXPECT_EQ(readValue(HKEY_CURRENT_USER, kToolboxUninstallKey, "InstallLocation"), dir);
  EXPECT_FALSE(exists(startMenuShortcutPath(false))) << "repair creates no shortcut";

  // Deleted by hand: restored from the running executable.
  test::RemoveTree(dir);
  const HostRun restore = runToolbox(downloaded(), {"repair", dir, "per-user"});
  ASSERT_EQ(restore.exitCode, 0u) << restore.stderrText;
  EXPECT_EQ(restore.events, (std::vector<std::string>{"20.0 prepare Checking installation…",
                                                      "40.0 prepare Restoring application files…",
                                                      "65.0 registry Restoring auto-start entry…",
                                                      "85.0 registry Registering application…",
                                                      "100.0 done Halvex Toolbox repaired successfully."}));
  EXPECT_EQ(test::ReadTextFile(exe), test::ReadTextFile(downloaded()));
}

TEST_F(ToolboxFlowsTest, UninstallRemovesEveryRecordAndSchedulesTheFolderRemoval) {
  ASSERT_EQ(runToolbox(downloaded(), {"setup", "per-user", "--start-menu"}).exitCode, 0u);
  const std::string dir = ToolboxInstallDir(false);
  // Records of an all-users install and the legacy Run value go too.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    auto run = Key::Open(root, kRunKey, KEY_SET_VALUE);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->WriteString("HalvexAgentSystray", "C:\\old\\systray.exe"));
  }
  ASSERT_TRUE(WriteToolboxRunKey("C:\\Program Files\\x\\HalvexToolbox.exe", true));
  ASSERT_TRUE(WriteToolboxUninstallKey("C:\\Program Files\\x\\HalvexToolbox.exe", "1.0.9", true));
  ASSERT_TRUE(platform::CreateDirectories(platform::PathDir(startMenuShortcutPath(true))));
  test::WriteTextFile(startMenuShortcutPath(true), "lnk");

  test::StandInPowerShell ps;
  ps.recordStart();
  const HostRun removed = runToolbox(downloaded(), {"uninstall", dir});
  ASSERT_EQ(removed.exitCode, 0u) << removed.stderrText;
  EXPECT_EQ(removed.events, (std::vector<std::string>{"20.0 registry Removing from startup…",
                                                      "50.0 registry Cleaning up…", "75.0 cleanup Removing files…",
                                                      "100.0 done Halvex Toolbox has been removed."}));
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    EXPECT_EQ(readValue(root, kRunKey, "HalvexToolbox"), "<missing>");
    EXPECT_EQ(readValue(root, kRunKey, "HalvexAgentSystray"), "<missing>");
    EXPECT_FALSE(Key::Open(root, kToolboxUninstallKey));
  }
  EXPECT_FALSE(exists(startMenuShortcutPath(false)));
  EXPECT_FALSE(exists(startMenuShortcutPath(true)));
  EXPECT_FALSE(DetectInstall().ToolboxInstalled);

  EXPECT_EQ(ps.waitForCalls(10'000),
            "call\narg: -WindowStyle\narg: Hidden\narg: -NonInteractive\narg: -Command\n"
            "arg: Start-Sleep -Seconds 2; Remove-Item -Recurse -Force -ErrorAction SilentlyContinue -LiteralPath '" +
                dir + "'\nshowwindow: yes\nshow: 0\ncwd: " + platform::PathDir(dir) + "\n");
}

TEST_F(ToolboxFlowsTest, UninstallHandsOnlyAToolboxInstallFolderToTheRemoval) {
  test::StandInPowerShell ps;
  const HostRun none = runToolbox(downloaded(), {"uninstall"});
  ASSERT_EQ(none.exitCode, 0u) << none.stderrText;
  EXPECT_EQ(none.events, (std::vector<std::string>{"20.0 registry Removing from startup…", "50.0 registry Cleaning up…",
                                                   "100.0 done Halvex Toolbox has been removed."}));

  // A folder named by a per-user uninstall entry could be anything the user wrote there; the
  // removal may run elevated, so a folder that is not a Toolbox install folder stays.
  const HostRun foreign = runToolbox(downloaded(), {"uninstall", dl_.path()});
  ASSERT_EQ(foreign.exitCode, 0u) << foreign.stderrText;
  EXPECT_EQ(foreign.events.size(), 3u);
  EXPECT_NE(test::ReadTextFile(foreign.log).find("folder is not a Toolbox install folder"), std::string::npos);
  Sleep(500);
  EXPECT_EQ(ps.calls(), "") << "no removal command for either";
  EXPECT_TRUE(exists(dl_.path()));
}

// A user name with an apostrophe (or a typographic one) inside %LOCALAPPDATA% reaches
// PowerShell with every such quote doubled inside the single-quoted literal.
TEST_F(ToolboxFlowsTest, FolderWithQuotesReachesPowerShellWithTheQuotesDoubled) {
  const std::string profile = dl_.file("O'Brien \u2019s");
  test::ScopedEnv local(L"LOCALAPPDATA", profile + "\\AppData\\Local");
  test::ScopedEnv roaming(L"APPDATA", profile + "\\AppData\\Roaming");
  ASSERT_EQ(runToolbox(downloaded(), {"setup", "per-user"}).exitCode, 0u);
  const std::string dir = ToolboxInstallDir(false);
  ASSERT_NE(dir.find("O'Brien"), std::string::npos);
  ASSERT_TRUE(platform::FileExists(platform::PathJoin(dir, "HalvexToolbox.exe")));

  test::StandInPowerShell ps;
  ASSERT_EQ(runToolbox(downloaded(), {"uninstall", dir}).exitCode, 0u);
  const std::string calls = ps.waitForCalls(10'000);
  std::string quoted = dl_.file("O''Brien \u2019\u2019s") + "\\AppData\\Local\\Tessor Software GmbH\\Halvex\\Toolbox";
  EXPECT_NE(calls.find("-LiteralPath '" + quoted + "'\n"), std::string::npos) << calls;
}

TEST(ReplacingCopy, LockedDestinationThatCannotBeMovedAsideStaysAsItWas) {
  test::TempDir dir("copy-locked");
  const std::string src = dir.file("new.bin");
  const std::string dest = dir.file("old.bin");
  test::WriteTextFile(src, "new content");
  test::WriteTextFile(dest, "old content");
  // Open without delete sharing: the destination can be neither deleted nor renamed.
  platform::UniqueFile hold(CreateFileW(platform::ToUtf16Lossy(dest).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(hold);
  auto st = copyFile(src, dest);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("remove: ")) << st.error().Message();
  hold.reset();
  EXPECT_EQ(test::ReadTextFile(dest), "old content");
  EXPECT_FALSE(exists(dest + ".tmp"));

  ASSERT_TRUE(copyFile(src, dest));
  EXPECT_EQ(test::ReadTextFile(dest), "new content");
  EXPECT_FALSE(exists(dest + ".tmp"));
  EXPECT_FALSE(exists(dest + ".old"));
  EXPECT_EQ(copyFile(dir.file("missing"), dest).error().Message().rfind("open source: ", 0), 0u);
}

TEST(CanonicalPath, ResolvesWhatExistsAndCleansTheRest) {
  test::TempDir dir("canonical");
  const std::string file = dir.file("Target.exe");
  test::WriteTextFile(file, "x");
  EXPECT_TRUE(platform::EqualFold(CanonicalPath(dir.path() + "\\.\\sub\\..\\Target.exe"), file));
  EXPECT_TRUE(platform::EqualFold(resolveLinks(file), file));
  EXPECT_EQ(resolveLinks(dir.file("missing.exe")), "") << "what does not exist cannot be resolved";
  EXPECT_EQ(CanonicalPath("C:\\no\\such\\.\\dir\\..\\file.exe"), "C:\\no\\such\\file.exe");
  EXPECT_EQ(CanonicalPath(""), "");
  EXPECT_TRUE(PathsEqual(file, platform::ToUpper(file)));
  EXPECT_FALSE(PathsEqual(file, ""));
  EXPECT_FALSE(PathsEqual("", ""));
}

}  // namespace
}  // namespace halvex::installer
