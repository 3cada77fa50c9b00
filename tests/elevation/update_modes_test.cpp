// The Toolbox update applied as the page starts it, "/UPDATE" and the double-click check: real
// processes (the built Toolbox at 1.0.9 installed, the signed second build at 1.1.0 staged),
// the hand-off files in a private temp folder, the install folder under a private
// LOCALAPPDATA. Boxes and console lines of in-process runs go through UpdateModeSystem.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "cmd/toolbox/update_modes.h"
#include "installer/handoff.h"
#include "installer/registry_records.h"
#include "installer/toolbox_paths.h"
#include "installer/toolbox_update.h"
#include "installer/verify.h"
#include "installer/version.h"
#include "logging/logger.h"
#include "platform/elevation.h"
#include "platform/handles.h"
#include "platform/hidden_cmd.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "process/spawn.h"
#include "support/stand_ins.h"
#include "support/stand_in_shell.h"
#include "support/test_env.h"

namespace halvex {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTessorSubject = "CN=TESSOR SOFTWARE GMBH Test Signing, O=Tessor Software GmbH, C=DE\r\n";

std::string oldBuild() { return test::ToolboxExePath(); }
std::string nextBuild() { return test::FixturePath("..\\toolbox-next\\HalvexToolbox.exe"); }

// Ids of the running processes whose image is exactly this file.
std::vector<DWORD> processesRunning(const std::string& image) {
  std::vector<DWORD> pids;
  platform::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W e{.dwSize = sizeof(PROCESSENTRY32W)};
  for (BOOL more = Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e)) {
    platform::UniqueHandle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
    if (!p) continue;
    wchar_t path[MAX_PATH * 4];
    DWORD n = MAX_PATH * 4;
    if (QueryFullProcessImageNameW(p.get(), 0, path, &n) &&
        installer::PathsEqual(platform::ToUtf8Lossy(std::wstring(path, n)), image)) {
      pids.push_back(e.th32ProcessID);
    }
  }
  return pids;
}

// The command line of another process, read from its process parameters (x64 layout: the
// PEB's ProcessParameters at 0x20, their CommandLine at 0x70); empty when it cannot be read.
std::string commandLineOf(DWORD pid) {
  using QueryFn = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryFn>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess"));
  platform::UniqueHandle p(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  PROCESS_BASIC_INFORMATION basic{};
  if (!query || !p || query(p.get(), 0, &basic, sizeof basic, nullptr) != 0) return {};
  auto read = [&](const void* at, void* into, size_t n) {
    SIZE_T got = 0;
    return ReadProcessMemory(p.get(), at, into, n, &got) && got == n;
  };
  const BYTE* params = nullptr;
  UNICODE_STRING line{};
  if (!read(reinterpret_cast<const BYTE*>(basic.PebBaseAddress) + 0x20, &params, sizeof params) ||
      !read(params + 0x70, &line, sizeof line)) {
    return {};
  }
  std::wstring text(line.Length / sizeof(wchar_t), L'\0');
  if (!read(line.Buffer, text.data(), line.Length)) return {};
  return platform::ToUtf8Lossy(text);
}

std::vector<DWORD> waitForProcesses(const std::string& image, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto pids = processesRunning(image);
    if (!pids.empty() || std::chrono::steady_clock::now() > deadline) return pids;
    std::this_thread::sleep_for(100ms);
  }
}

// Runs the program and waits for it to end (not for its output to close: under Wine the hub it
// starts inherits the standard handles). Standard output and error go to a file.
struct Finished {
  DWORD exitCode = 99;
  std::string output;
};
Finished runToEnd(const std::string& exe, const std::vector<std::string>& args, const std::string& outFile) {
  SECURITY_ATTRIBUTES sa{.nLength = sizeof sa, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  platform::UniqueFile out(CreateFileW(platform::ToUtf16Lossy(outFile).c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  STARTUPINFOW si{.cb = sizeof si};
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out.get();
  si.hStdError = out.get();
  PROCESS_INFORMATION pi{};
  std::wstring line = platform::BuildCommandLine(exe, args);
  Finished f;
  if (!out || !CreateProcessW(platform::ToUtf16Lossy(exe).c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                              nullptr, nullptr, &si, &pi)) {
    return f;
  }
  out.reset();
  CloseHandle(pi.hThread);
  platform::UniqueHandle process(pi.hProcess);
  if (WaitForSingleObject(process.get(), 120000) != WAIT_OBJECT_0) TerminateProcess(process.get(), 98);
  GetExitCodeProcess(process.get(), &f.exitCode);
  f.output = test::ReadTextFile(outFile);
  return f;
}

void endToolboxes() {
  (void)platform::RunHidden(platform::HiddenCmd("taskkill.exe", {"/IM", "HalvexToolbox.exe", "/F"}));
  std::this_thread::sleep_for(300ms);
}

std::string readUserValue(std::string_view key, std::string_view name) {
  auto k = platform::registry::Key::Open(HKEY_CURRENT_USER, key);
  if (!k) return {};
  return k->ReadString(name).value_or("");
}

class UpdateModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ps_.answer(kTessorSubject);
    ASSERT_TRUE(platform::CreateDirectories(installDir_));
    test::CopyFileOrFail(oldBuild(), target_);
    ASSERT_TRUE(installer::WriteToolboxUninstallKey(target_, "1.0.9", false));
    ASSERT_TRUE(installer::WriteToolboxRunKey(target_, false));
  }
  void TearDown() override {
    endToolboxes();
    installer::DeleteToolboxUninstallKey();
    (void)installer::DeleteToolboxRunKey();
  }

  // The newer build where the page's download leaves it.
  std::string stage() {
    const std::string staged = platform::PathJoin(installer::ToolboxUpdateDir(), "HalvexToolbox-1.1.0.exe");
    EXPECT_TRUE(platform::CreateDirectories(installer::ToolboxUpdateDir()));
    test::CopyFileOrFail(nextBuild(), staged);
    return staged;
  }
  std::string sha(const std::string& file) { return installer::HashFileSHA256(file).value_or(""); }

  // In-process runs: no box, no console; the lines are kept; waits are short.
  cmd::UpdateModeSystem quietSystem(std::string self) {
    cmd::UpdateModeSystem sys = cmd::UpdateModeSystem::Native();
    sys.executablePath = [self]() -> Result<std::string> { return self; };
    sys.cliMessage = [this](std::string_view text, bool isError) {
      lines_ += (isError ? "error: " : "") + std::string(text) + "\n";
    };
    sys.infoBox = [this](std::string_view caption, std::string_view text) {
      boxes_ += std::string(caption) + " | " + std::string(text) + "\n";
    };
    sys.showProgress = [this](std::string_view message) -> std::function<void()> {
      boxes_ += "progress | " + std::string(message) + "\n";
      return [this] { boxes_ += "progress closed\n"; };
    };
    sys.tuneApply = [](installer::ToolboxUpdateParams& p) {
      p.ParentExitLimit = 3s;
      p.SettlePause = 50ms;
    };
    return sys;
  }

  test::PrivateTemp temp_;
  test::TempDir local_{"localappdata"};
  test::ScopedEnv localAppData_{L"LOCALAPPDATA", local_.path()};
  test::StandInPowerShell ps_;
  std::string installDir_ = installer::ToolboxInstallDir(false);
  std::string target_ = platform::PathJoin(installDir_, "HalvexToolbox.exe");
  std::string lines_, boxes_;
};

TEST_F(UpdateModesTest, PerUserApplyAsThePageStartsIt) {
  test::StandInShell shell;
  if (!shell.ok()) GTEST_SKIP() << "SetShellWindow is not available here";
  test::Spawned parent = test::SpawnDetached(test::FixturePath("sleeper.exe"));
  ASSERT_NE(parent.pid, 0u);
  // Another Toolbox instance, running from elsewhere.
  const std::string otherExe = temp_.file("other\\HalvexToolbox.exe");
  ASSERT_TRUE(platform::CreateDirectories(temp_.file("other")));
  test::CopyFileOrFail(test::FixturePath("sleeper.exe"), otherExe);
  test::Spawned other = test::SpawnDetached(otherExe);
  ASSERT_NE(other.pid, 0u);

  const std::string staged = stage();
  ASSERT_TRUE(installer::WritePendingToolboxUpdate(staged, installDir_, "1.1.0", false, parent.pid, sha(staged)));
  const Finished out = runToEnd(staged, {"/APPLY_TOOLBOX_UPDATE"}, temp_.file("apply.out"));
  const installer::ElevatedResult result = installer::ReadAndDeleteToolboxUpdateResult();
  EXPECT_EQ(out.exitCode, 0u) << result.Error << "\n" << temp_.AllLogs();
  EXPECT_TRUE(result.Ok);
  EXPECT_EQ(result.Error, "");
  EXPECT_FALSE(platform::FileExists(installer::pendingToolboxUpdatePath()));

  EXPECT_TRUE(parent.exitedWithin(5000)) << "the page's process is ended";
  EXPECT_TRUE(other.exitedWithin(5000)) << "other Toolbox instances are ended";
  EXPECT_EQ(installer::ExeProductVersion(target_), "1.1.0");
  EXPECT_EQ(test::ReadTextFile(target_), test::ReadTextFile(nextBuild()));
  EXPECT_FALSE(platform::FileExists(target_ + ".incoming"));
  const std::string uninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HalvexToolbox";
  EXPECT_EQ(readUserValue(uninstallKey, "DisplayVersion"), "1.1.0");
  EXPECT_EQ(readUserValue("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "HalvexToolbox"),
            "\"" + target_ + "\" --tray");

  const auto hubs = waitForProcesses(target_, 10s);
  ASSERT_EQ(hubs.size(), 1u) << "the new build is started from the install folder";
  const std::string line = commandLineOf(hubs[0]);
  EXPECT_EQ(line, "\"" + target_ + "\" --tray --open");
  EXPECT_NE(temp_.AllLogs().find("\"msg\":\"ApplyToolboxUpdate: complete\""), std::string::npos);
  // The helper ran from the staged file, so it could not delete it while it ran (Windows
  // refuses to delete a running image as well): it only goes when nothing runs from it.
  if (platform::FileExists(staged)) {
    std::cout << "note: the staged file outlives the helper that ran from it\n";
  }
}

TEST_F(UpdateModesTest, AnApplyKilledAtAnyPointLeavesTheWholeOldOrTheWholeNewFile) {
  const std::string oldBytes = test::ReadTextFile(oldBuild());
  const std::string newBytes = test::ReadTextFile(nextBuild());
  // One run left alone gives the apply's length; the others are killed somewhere inside it.
  std::mt19937 rng(12345);
  int sawOld = 0, sawNew = 0;
  std::chrono::milliseconds length{0};
  for (int run = 0; run < 8; ++run) {
    test::CopyFileOrFail(oldBuild(), target_);
    const std::string staged = stage();
    ASSERT_TRUE(installer::WritePendingToolboxUpdate(staged, installDir_, "1.1.0", false, 0, sha(staged)));
    // Run k is killed somewhere in the k-th seventh of the apply's length.
    const int slice = static_cast<int>(length.count()) / 7;
    const int delay = run == 0 ? 120000 : slice * (run - 1) + std::uniform_int_distribution<int>(0, slice)(rng);
    const auto start = std::chrono::steady_clock::now();
    test::Spawned helper = test::SpawnDetached(staged, {"/APPLY_TOOLBOX_UPDATE"});
    ASSERT_NE(helper.pid, 0u);
    if (!helper.exitedWithin(static_cast<DWORD>(delay))) TerminateProcess(helper.process.get(), 9);
    ASSERT_TRUE(helper.exitedWithin(10000));
    if (run == 0) length = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(platform::FileExists(target_)) << "run " << run << " killed after " << delay << " ms";
    const std::string now = test::ReadTextFile(target_);
    EXPECT_TRUE(now == oldBytes || now == newBytes)
        << "run " << run << " killed after " << delay << " ms: " << now.size() << " bytes";
    sawOld += now == oldBytes;
    sawNew += now == newBytes;
    endToolboxes();
    DeleteFileW(platform::ToUtf16Lossy(installer::pendingToolboxUpdatePath()).c_str());
  }
  EXPECT_GE(sawNew, 1) << "the run left alone replaces the file";
  std::cout << "apply takes " << length.count() << " ms; whole old file in " << sawOld << " runs, whole new file in "
            << sawNew << " runs\n";
}

TEST_F(UpdateModesTest, ALockedTargetIsMovedAsideAndReplaced) {
  test::StandInShell shell;
  if (!shell.ok()) GTEST_SKIP() << "SetShellWindow is not available here";
  // The installed file is an image that runs and is spared (excluded), so it stays in use.
  test::CopyFileOrFail(test::FixturePath("sleeper.exe"), target_);
  test::Spawned running = test::SpawnDetached(target_);
  ASSERT_NE(running.pid, 0u);
  const std::string staged = stage();
  auto st = installer::ApplyToolboxUpdate(Context::Background(), {.StagedPath = staged,
                                           .TargetDir = installDir_,
                                           .Version = "1.1.0",
                                           .ExcludePIDs = {static_cast<std::int64_t>(running.pid)},
                                           .SettlePause = 50ms});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(running.exitedWithin(0)) << "an excluded instance keeps running";
  EXPECT_EQ(test::ReadTextFile(target_ + ".old"), test::ReadTextFile(test::FixturePath("sleeper.exe")))
      << "the image in use was moved aside, and stays while it runs";
  EXPECT_EQ(test::ReadTextFile(target_), test::ReadTextFile(nextBuild()));
  EXPECT_FALSE(platform::FileExists(target_ + ".tmp"));
  EXPECT_FALSE(platform::FileExists(staged)) << "keepStaged off: the staged file goes";
}

TEST_F(UpdateModesTest, ElevatedStageChecksItsOwnCopyInsideTheInstallFolder) {
  // An all-users install: the first stage elevates; the elevated stage is the staged build.
  const std::string machineDir = temp_.file("Program Files\\Tessor Software GmbH\\Halvex\\Toolbox");
  const std::string machineTarget = platform::PathJoin(machineDir, "HalvexToolbox.exe");
  const struct {
    const char* name;
    bool swapAfterCheck;
    bool refuse;
    int wantCode;
    const char* wantError;  // substring; empty: ok
    bool wantNew;
  } cases[] = {
      {"intact", false, false, 0, "", true},
      {"staged file exchanged after the unelevated check", true, false, 1, "integrity check of the update failed: ",
       false},
      {"consent refused", false, true, 6, "Elevation cancelled or failed", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::CreateDirectories(machineDir));
    test::CopyFileOrFail(oldBuild(), machineTarget);
    const std::string staged = stage();
    // What the elevated process runs: a copy of the build the user approved.
    const std::string approved = temp_.file("approved\\HalvexToolbox-1.1.0.exe");
    ASSERT_TRUE(platform::CreateDirectories(temp_.file("approved")));
    test::CopyFileOrFail(nextBuild(), approved);
    ASSERT_TRUE(installer::WritePendingToolboxUpdate(staged, machineDir, "1.1.0", true, 0, sha(staged)));

    test::StandInShell shell;
    cmd::UpdateModeSystem sys = quietSystem(approved);
    sys.isElevated = [] { return false; };
    std::string parameters;
    sys.runElevated = [&](std::string_view exe, std::string_view params) -> Result<std::uint32_t> {
      parameters = std::string(params);
      if (c.refuse) return Fail("elevation request rejected or cancelled");
      if (c.swapAfterCheck) test::CopyFileOrFail(test::FixturePath("sleeper.exe"), staged);
      return platform::RunElevatedExeAndWait(exe, params);
    };
    const int code = cmd::runApplyToolboxUpdateWith(sys, false, 0, 0);
    const installer::ElevatedResult result = installer::ReadAndDeleteToolboxUpdateResult();
    EXPECT_EQ(code, c.wantCode) << c.name << ": " << result.Error << "\n" << temp_.AllLogs();
    EXPECT_EQ(parameters, "/APPLY_TOOLBOX_UPDATE_ALL /PARENT=0 /EXCLUDE=" + std::to_string(GetCurrentProcessId()))
        << c.name;
    if (*c.wantError == '\0') {
      EXPECT_TRUE(result.Ok) << c.name;
    } else {
      EXPECT_FALSE(result.Ok) << c.name;
      EXPECT_NE(result.Error.find(c.wantError), std::string::npos) << c.name << ": " << result.Error;
    }
    EXPECT_EQ(test::ReadTextFile(machineTarget), test::ReadTextFile(c.wantNew ? nextBuild() : oldBuild())) << c.name;
    EXPECT_FALSE(platform::FileExists(machineTarget + ".incoming")) << c.name;
    EXPECT_EQ(platform::FileExists(installer::pendingToolboxUpdatePath()), c.refuse)
        << c.name << ": the pending file stays only when nothing ran";
    endToolboxes();
    installer::DeleteToolboxUninstallKey();
    (void)installer::DeleteToolboxRunKey();
    ASSERT_TRUE(installer::WriteToolboxUninstallKey(target_, "1.0.9", false));
    ASSERT_TRUE(installer::WriteToolboxRunKey(target_, false));
    DeleteFileW(platform::ToUtf16Lossy(installer::pendingToolboxUpdatePath()).c_str());
  }
}

TEST_F(UpdateModesTest, MissingPendingFileEndsWithTwoAndAResult) {
  for (bool elevatedStage : {false, true}) {
    const int code = cmd::runApplyToolboxUpdateWith(quietSystem(nextBuild()), elevatedStage, 0, 0);
    EXPECT_EQ(code, 2) << elevatedStage;
    const installer::ElevatedResult result = installer::ReadAndDeleteToolboxUpdateResult();
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Error, "missing pending update file");
  }
  EXPECT_EQ(test::ReadTextFile(target_), test::ReadTextFile(oldBuild()));
}

TEST_F(UpdateModesTest, AnAllUsersRecordWithoutDigestIsRefused) {
  const std::string staged = stage();
  ASSERT_TRUE(installer::WritePendingToolboxUpdate(staged, installDir_, "1.1.0", true, 0));
  EXPECT_EQ(cmd::runApplyToolboxUpdateWith(quietSystem(staged), true, 0, 0), 1);
  const installer::ElevatedResult result = installer::ReadAndDeleteToolboxUpdateResult();
  EXPECT_EQ(result.Error, "integrity check of the update failed: the pending update names no SHA-256");
  EXPECT_EQ(test::ReadTextFile(target_), test::ReadTextFile(oldBuild()));
}

TEST_F(UpdateModesTest, UpdateCommandFromTheInstalledExecutableHasNothingToDo) {
  const Finished out = runToEnd(target_, {"/UPDATE"}, temp_.file("update.out"));
  EXPECT_EQ(out.exitCode, 0u) << out.output;
  EXPECT_EQ(out.output, "Already running from the installed toolbox path; nothing to update.\r\n");
  EXPECT_EQ(test::ReadTextFile(target_), test::ReadTextFile(oldBuild()));
}

TEST_F(UpdateModesTest, UpdateCommandFromANewerPackage) {
  test::StandInShell shell;
  if (!shell.ok()) GTEST_SKIP() << "SetShellWindow is not available here";
  const std::string package = temp_.file("Downloads\\HalvexToolbox.exe");
  ASSERT_TRUE(platform::CreateDirectories(temp_.file("Downloads")));
  test::CopyFileOrFail(nextBuild(), package);
  const Finished out = runToEnd(package, {"/update"}, temp_.file("update.out"));
  EXPECT_EQ(out.exitCode, 0u) << out.output << temp_.AllLogs();
  EXPECT_EQ(out.output, "Updating installed toolbox at " + installDir_ + " to 1.1.0…\r\nDone.\r\n");
  EXPECT_EQ(installer::ExeProductVersion(target_), "1.1.0");
  EXPECT_TRUE(platform::FileExists(package)) << "the package that was run stays";
  EXPECT_EQ(waitForProcesses(target_, 10s).size(), 1u);
}

TEST_F(UpdateModesTest, UpdateCommandFailures) {
  const struct {
    const char* name;
    bool installed;
    bool allUsers;
    int code;
    const char* lines;
  } cases[] = {
      {"no installation", false, false, 2,
       "error: No Halvex Toolbox install found. Install the toolbox first, then run /UPDATE.\n"},
      {"all users, consent refused", true, true, 6,
       "All-users install requires elevation…\nerror: Elevation failed: elevation request rejected or cancelled\n"},
      {"all users, elevated stage failed", true, true, 3, "All-users install requires elevation…\nerror: Update failed (exit code 3).\n"},
  };
  for (const auto& c : cases) {
    installer::DeleteToolboxUninstallKey();
    if (c.installed) {
      ASSERT_TRUE(installer::WriteToolboxUninstallKey(target_, "1.0.9", c.allUsers));
    }
    cmd::UpdateModeSystem sys = quietSystem(nextBuild());
    sys.isElevated = [] { return false; };
    std::string parameters;
    sys.runElevated = [&](std::string_view, std::string_view params) -> Result<std::uint32_t> {
      parameters = std::string(params);
      if (c.code == 6) return Fail("elevation request rejected or cancelled");
      return static_cast<std::uint32_t>(c.code);
    };
    lines_.clear();
    EXPECT_EQ(cmd::runLocalToolboxUpdateWith(sys, 0, false), c.code) << c.name;
    EXPECT_EQ(lines_, c.lines) << c.name;
    if (c.allUsers) {
      EXPECT_EQ(parameters, "/UPDATE_ALL /PARENT=" + std::to_string(GetCurrentProcessId())) << c.name;
    }
  }
  installer::DeleteToolboxUninstallKey();
  EXPECT_EQ(test::ReadTextFile(target_), test::ReadTextFile(oldBuild()));
}

TEST_F(UpdateModesTest, DoubleClickedPackages) {
  test::StandInShell shell;
  const std::string equalPackage = temp_.file("equal\\HalvexToolbox.exe");
  ASSERT_TRUE(platform::CreateDirectories(temp_.file("equal")));
  test::CopyFileOrFail(oldBuild(), equalPackage);
  const struct {
    const char* name;
    std::string installed;  // the build installed first
    std::string package;
    bool handled;
    const char* boxes;
    std::string after;  // the installed file afterwards
  } cases[] = {
      {"the installed executable itself", oldBuild(), target_, false, "", oldBuild()},
      {"equal version", oldBuild(), equalPackage, true, "Halvex Toolbox | Halvex Toolbox is already up to date (v1.0.9).\n",
       oldBuild()},
      {"older package", nextBuild(), equalPackage, true,
       "Halvex Toolbox | This package (v1.0.9) is older than the installed version (v1.1.0).\n", nextBuild()},
      {"newer package", oldBuild(), nextBuild(), true, "progress | Updating Halvex Toolbox…\nprogress closed\n",
       nextBuild()},
  };
  for (const auto& c : cases) {
    endToolboxes();
    test::CopyFileOrFail(c.installed, target_);
    boxes_.clear();
    lines_.clear();
    int code = -1;
    EXPECT_EQ(cmd::tryRunPortableToolboxUpdateWith(quietSystem(c.package), &code), c.handled) << c.name;
    if (c.handled) {
      EXPECT_EQ(code, 0) << c.name << ": " << lines_;
    }
    EXPECT_EQ(boxes_, c.boxes) << c.name;
    EXPECT_EQ(test::ReadTextFile(target_), test::ReadTextFile(c.after)) << c.name;
  }
}

TEST(WaitForPIDExit, GivesUpAtTheLimitWithAWarning) {
  test::Spawned sleeper = test::SpawnDetached(test::FixturePath("sleeper.exe"));
  ASSERT_NE(sleeper.pid, 0u);
  const auto before = logging::Init().LogRing().Held().size();
  const auto start = std::chrono::steady_clock::now();
  installer::waitForPIDExit(sleeper.pid, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 2s);
  const auto held = logging::Init().LogRing().Held();
  ASSERT_GT(held.size(), before);
  EXPECT_EQ(held.back().Message, "waitForPIDExit: timed out");

  TerminateProcess(sleeper.process.get(), 0);
  const auto quick = std::chrono::steady_clock::now();
  installer::waitForPIDExit(sleeper.pid, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - quick, 2s) << "returns as soon as the process is gone";
}

}  // namespace
}  // namespace halvex
