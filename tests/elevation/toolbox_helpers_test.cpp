// The Toolbox's own elevated helpers ("/TOOLBOX_SETUP_ALL", "/TOOLBOX_REPAIR_ALL",
// "/TOOLBOX_UNINSTALL_ALL") run in a copy of the built HalvexToolbox.exe standing in a download
// folder, the way the interactive Toolbox starts them after writing the pending file; and the
// "/UNINSTALL_TOOLBOX" confirmation answered in the test. The real all-users locations of the
// prefix are used and cleared.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/toolbox/helper_modes.h"
#include "installer/detect.h"
#include "installer/handoff.h"
#include "installer/registry_records.h"
#include "installer/shortcut.h"
#include "installer/toolbox_paths.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "support/stand_ins.h"
#include "support/test_env.h"

namespace halvex {
namespace {

using namespace std::chrono_literals;
using platform::registry::Key;

std::string runValue(HKEY root) {
  auto key = Key::Open(root, installer::kRunKey);
  return key ? key->ReadString("HalvexToolbox").value_or("<missing>") : "<no key>";
}

// A folder as a log record writes it (backslashes escaped).
std::string jsonText(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(platform::ToUtf16Lossy(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void clearToolboxFromMachine() {
  (void)installer::DeleteToolboxRunKey();
  installer::DeleteToolboxUninstallKey();
  installer::DeleteToolboxStartMenuShortcut();
  for (bool allUsers : {false, true}) {
    const std::string dir = installer::ToolboxInstallDir(allUsers);
    DeleteFileW(platform::ToUtf16Lossy(dir).c_str());  // a file put in the folder's place
    test::RemoveTree(dir);
  }
}

// A started helper, ended when the test leaves whatever the outcome.
struct Started {
  platform::UniqueHandle process;
  ~Started() {
    if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) TerminateProcess(process.get(), 97);
  }
  bool alive() const { return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT; }
  DWORD wait() const {
    // A helper that hangs is ended after two minutes and the test fails on the code.
    if (WaitForSingleObject(process.get(), 120'000) != WAIT_OBJECT_0) TerminateProcess(process.get(), 96);
    DWORD code = 95;
    GetExitCodeProcess(process.get(), &code);
    return code;
  }
};

Started start(const std::string& exe, std::string_view args) {
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + platform::ToUtf16Lossy(exe) + L"\" " + platform::ToUtf16Lossy(args);
  EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      << exe;
  if (pi.hThread) CloseHandle(pi.hThread);
  return Started{platform::UniqueHandle(pi.hProcess)};
}

struct HelperRun {
  DWORD exitCode = 0;
  std::string result;  // the Toolbox setup result's text, read and then deleted
};

class ToolboxHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearToolboxFromMachine();
    ASSERT_TRUE(platform::CreateDirectories(platform::PathDir(downloaded_)));
    test::CopyFileOrFail(test::ToolboxExePath(), downloaded_);
  }
  void TearDown() override { clearToolboxFromMachine(); }

  HelperRun runHelper(std::string_view helperSwitch) {
    HelperRun run;
    run.exitCode = start(downloaded_, helperSwitch).wait();
    run.result = test::ReadTextFile(installer::toolboxSetupResultPath());
    DeleteFileW(platform::ToUtf16Lossy(installer::toolboxSetupResultPath()).c_str());
    EXPECT_FALSE(exists(installer::pendingToolboxSetupPath())) << "the helper consumes its pending file";
    return run;
  }

  test::PrivateTemp temp_;  // first: the download folder lies inside it
  std::string downloaded_ = temp_.file("Downloads\\HalvexToolbox.exe");
  std::string dir_ = installer::ToolboxInstallDir(true);
  std::string exe_ = platform::PathJoin(dir_, "HalvexToolbox.exe");
};

TEST_F(ToolboxHelperTest, SetupWithoutAFileUsesTheDefaults) {
  const HelperRun setup = runHelper("/TOOLBOX_SETUP_ALL");
  ASSERT_EQ(setup.exitCode, 0u) << setup.result << "\n" << temp_.AllLogs();
  EXPECT_EQ(setup.result, R"({"ok":true})");

  ASSERT_TRUE(platform::FileExists(exe_));
  EXPECT_TRUE(test::ReadTextFile(exe_) == test::ReadTextFile(downloaded_));
  EXPECT_EQ(runValue(HKEY_LOCAL_MACHINE), "\"" + exe_ + "\" --tray");
  EXPECT_EQ(runValue(HKEY_CURRENT_USER), "<missing>");
  EXPECT_TRUE(exists(installer::startMenuShortcutPath(true))) << "the shortcut is made unless the file says no";
  const installer::InstallState st = installer::DetectInstall();
  EXPECT_TRUE(st.ToolboxInstalled);
  EXPECT_TRUE(st.ToolboxAllUsers);
  EXPECT_EQ(st.ToolboxInstallDir, dir_);

  const std::string logs = temp_.AllLogs();
  EXPECT_NE(logs.find("\"msg\":\"toolbox all-users setup (elevated helper)\",\"version\":\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"createStartMenu\":true,\"parentPid\":0"), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"msg\":\"Halvex Toolbox installed successfully.\",\"step\":\"done\",\"pct\":"),
            std::string::npos)
      << "every progress event is logged\n"
      << logs;
  EXPECT_NE(logs.find("\"msg\":\"toolbox all-users setup completed\""), std::string::npos);
}

TEST_F(ToolboxHelperTest, SetupFollowsTheFileAndSparesTheProcessThatAsked) {
  // Two other Toolboxes run: the one that wrote the file is spared, the other is ended.
  test::TempDir others("toolbox-others");
  for (const char* name : {"asker", "other"}) {
    ASSERT_TRUE(platform::CreateDirectories(others.file(name)));
    test::CopyFileOrFail(test::FixturePath("sleeper.exe"), others.file(std::string(name) + "\\HalvexToolbox.exe"));
  }
  Started asker = start(others.file("asker\\HalvexToolbox.exe"), "");
  Started other = start(others.file("other\\HalvexToolbox.exe"), "");
  const auto askerPid = static_cast<std::int64_t>(GetProcessId(asker.process.get()));

  ASSERT_TRUE(installer::WritePendingToolboxSetup(false, askerPid));
  const HelperRun setup = runHelper("/TOOLBOX_SETUP_ALL");
  ASSERT_EQ(setup.exitCode, 0u) << setup.result << "\n" << temp_.AllLogs();
  EXPECT_EQ(setup.result, R"({"ok":true})");
  EXPECT_TRUE(platform::FileExists(exe_));
  EXPECT_FALSE(exists(installer::startMenuShortcutPath(true)));
  EXPECT_TRUE(asker.alive()) << "the parent named in the file is spared";
  EXPECT_EQ(WaitForSingleObject(other.process.get(), 5000), WAIT_OBJECT_0) << "any other Toolbox is ended";
  EXPECT_NE(temp_.AllLogs().find("\"createStartMenu\":false,\"parentPid\":" + std::to_string(askerPid)),
            std::string::npos);
}

TEST_F(ToolboxHelperTest, AFailedSetupIsReportedInTheResultAndTheExitCode) {
  // A file where the install folder belongs: the folder cannot be made.
  ASSERT_TRUE(platform::CreateDirectories(platform::PathDir(dir_)));
  test::WriteTextFile(dir_, "in the way");
  const HelperRun setup = runHelper("/TOOLBOX_SETUP_ALL");
  EXPECT_EQ(setup.exitCode, 1u);
  EXPECT_EQ(setup.result.rfind(R"({"ok":false,"error":"create toolbox dir: )", 0), 0u) << setup.result;
  EXPECT_EQ(runValue(HKEY_LOCAL_MACHINE), "<missing>");
  EXPECT_NE(temp_.AllLogs().find("\"msg\":\"toolbox all-users setup failed\""), std::string::npos);
}

TEST_F(ToolboxHelperTest, RepairRestoresTheExecutableAndTheRunValue) {
  ASSERT_EQ(runHelper("/TOOLBOX_SETUP_ALL").exitCode, 0u);
  ASSERT_TRUE(DeleteFileW(platform::ToUtf16Lossy(exe_).c_str()));
  ASSERT_TRUE(installer::DeleteToolboxRunKey());
  // The uninstall entry still names the folder, so detection finds it.
  ASSERT_EQ(installer::DetectInstall().ToolboxInstallDir, dir_);

  ASSERT_TRUE(installer::WritePendingToolboxSetup(true, 4321));
  const HelperRun repair = runHelper("/TOOLBOX_REPAIR_ALL");
  ASSERT_EQ(repair.exitCode, 0u) << repair.result << "\n" << temp_.AllLogs();
  EXPECT_EQ(repair.result, R"({"ok":true})");
  EXPECT_TRUE(test::ReadTextFile(exe_) == test::ReadTextFile(downloaded_));
  EXPECT_EQ(runValue(HKEY_LOCAL_MACHINE), "\"" + exe_ + "\" --tray");
  const std::string logs = temp_.AllLogs();
  EXPECT_NE(logs.find("\"msg\":\"toolbox all-users repair (elevated helper)\",\"dir\":\"" +
                      jsonText(dir_) + "\",\"parentPid\":4321"),
            std::string::npos)
      << logs;
}

TEST_F(ToolboxHelperTest, UninstallRemovesTheRecordsAndHandsTheFolderToTheRemoval) {
  ASSERT_EQ(runHelper("/TOOLBOX_SETUP_ALL").exitCode, 0u);
  test::StandInPowerShell ps;
  ASSERT_TRUE(installer::WritePendingToolboxSetup(true, 77));  // read and deleted, nothing more
  const HelperRun removed = runHelper("/TOOLBOX_UNINSTALL_ALL");
  ASSERT_EQ(removed.exitCode, 0u) << removed.result << "\n" << temp_.AllLogs();
  EXPECT_EQ(removed.result, R"({"ok":true})");
  EXPECT_EQ(runValue(HKEY_LOCAL_MACHINE), "<missing>");
  EXPECT_FALSE(Key::Open(HKEY_LOCAL_MACHINE, installer::kToolboxUninstallKey));
  EXPECT_FALSE(exists(installer::startMenuShortcutPath(true)));
  EXPECT_FALSE(installer::DetectInstall().ToolboxInstalled);
  const std::string calls = ps.waitForCalls(10'000);
  EXPECT_NE(calls.find("-LiteralPath '" + dir_ + "'\n"), std::string::npos) << calls;
  EXPECT_NE(temp_.AllLogs().find("\"msg\":\"toolbox all-users uninstall (elevated helper)\""), std::string::npos);
}

// While the helper runs, its executable can be neither renamed, overwritten nor deleted, so the
// file the consent prompt named is the file that lands in the protected folder.
TEST_F(ToolboxHelperTest, TheHelpersExecutableCannotBeSwappedBeforeTheCopy) {
  const std::string original = test::ReadTextFile(downloaded_);
  const std::wstring wexe = platform::ToUtf16Lossy(downloaded_);
  const std::wstring moved = wexe + L".moved";
  bool checked = false;
  // The helper pins its image before it logs its first record, and then ends other Toolboxes and
  // waits before it copies: a window the test reaches by watching the log. A helper that ended
  // before the attempts were made proves nothing, and the run is repeated.
  for (int attempt = 0; attempt < 3 && !checked; ++attempt) {
    Started helper = start(downloaded_, "/TOOLBOX_SETUP_ALL");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (temp_.AllLogs().find("toolbox all-users setup (elevated helper)") == std::string::npos &&
           helper.alive() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    const BOOL renamed = MoveFileExW(wexe.c_str(), moved.c_str(), 0);
    if (renamed) MoveFileExW(moved.c_str(), wexe.c_str(), 0);
    HANDLE writer = CreateFileW(wexe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    const BOOL deleted = DeleteFileW(wexe.c_str());
    if (helper.alive()) {
      checked = true;
      EXPECT_FALSE(renamed) << "the executable was renamed while the helper ran";
      EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "the executable was opened for writing while the helper ran";
      EXPECT_FALSE(deleted) << "the executable was deleted while the helper ran";
    }
    EXPECT_EQ(helper.wait(), 0u) << temp_.AllLogs();
    if (deleted) test::CopyFileOrFail(test::ToolboxExePath(), downloaded_);
    DeleteFileW(platform::ToUtf16Lossy(installer::toolboxSetupResultPath()).c_str());
  }
  ASSERT_TRUE(checked) << "the helper never stayed long enough to be checked";
  EXPECT_TRUE(test::ReadTextFile(exe_) == original) << "the installed copy holds the original bytes";
  // Once the helper is gone the file is free again.
  ASSERT_TRUE(MoveFileExW(wexe.c_str(), moved.c_str(), 0));
  EXPECT_TRUE(MoveFileExW(moved.c_str(), wexe.c_str(), 0));
}

// The three boxes of "/UNINSTALL_TOOLBOX", answered here instead of by a person.
struct AnsweredDialogs {
  bool answer = false;
  std::vector<std::string> shown;  // "confirm|error|info: caption: text"
  cmd::UninstallDialogs dialogs() {
    auto note = [this](std::string_view kind, std::string_view caption, std::string_view text) {
      shown.push_back(std::string(kind) + ": " + std::string(caption) + ": " + std::string(text));
    };
    return {
        .confirm = [this, note](std::string_view c, std::string_view t) { note("confirm", c, t); return answer; },
        .error = [note](std::string_view c, std::string_view t) { note("error", c, t); },
        .info = [note](std::string_view c, std::string_view t) { note("info", c, t); },
    };
  }
};

TEST_F(ToolboxHelperTest, UninstallingTheToolboxAsksFirst) {
  ASSERT_EQ(runHelper("/TOOLBOX_SETUP_ALL").exitCode, 0u);
  test::StandInPowerShell ps;
  const std::string question =
      "confirm: Uninstall Halvex Toolbox: This will remove Halvex Toolbox from your system.\n\n"
      "Installed components (Halvex Agent, etc.) will NOT be affected.\n\nContinue?";

  AnsweredDialogs cancel{.answer = false};
  EXPECT_EQ(cmd::confirmAndUninstallToolboxWith(cancel.dialogs()), 0);
  EXPECT_EQ(cancel.shown, std::vector<std::string>{question});
  EXPECT_TRUE(installer::DetectInstall().ToolboxInstalled) << "cancelled: nothing removed";
  EXPECT_EQ(runValue(HKEY_LOCAL_MACHINE), "\"" + exe_ + "\" --tray");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ps.calls(), "");

  AnsweredDialogs ok{.answer = true};
  EXPECT_EQ(cmd::confirmAndUninstallToolboxWith(ok.dialogs()), 0);
  EXPECT_EQ(ok.shown, (std::vector<std::string>{question, "info: Halvex Toolbox: Halvex Toolbox has been removed."}));
  EXPECT_FALSE(installer::DetectInstall().ToolboxInstalled);
  EXPECT_EQ(runValue(HKEY_LOCAL_MACHINE), "<missing>");
  EXPECT_FALSE(Key::Open(HKEY_LOCAL_MACHINE, installer::kToolboxUninstallKey));
  const std::string calls = ps.waitForCalls(10'000);
  EXPECT_NE(calls.find("-LiteralPath '" + dir_ + "'\n"), std::string::npos) << "the detected folder goes\n" << calls;
}

}  // namespace
}  // namespace halvex
