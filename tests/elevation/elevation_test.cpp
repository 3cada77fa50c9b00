// Elevated start and wait through the "runas" verb (Wine starts the program and hands its exit
// code back), the de-elevated start of the hub, and the pin on the program's own image.
//
// RunElevatedAndWait starts the running program, which here is this test executable acting as
// the child that support/elevated_child.h describes.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "installer/deelevate.h"
#include "installer/handoff.h"
#include "installer/self_image.h"
#include "logging/logger.h"
#include "platform/elevation.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/text.h"
#include "platform/utf.h"
#include "support/elevated_child.h"
#include "support/stand_in_shell.h"
#include "support/test_env.h"

namespace halvex {
namespace {

using namespace std::chrono_literals;

// Waits until the file holds the text (the started program writes it last).
bool waitForText(const std::string& path, std::string_view text, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (test::ReadTextFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(RunElevatedExeAndWait, StartsHiddenInTheExecutablesFolderAndReturnsTheExitCode) {
  test::TempDir dir("runas");
  const std::string out = dir.file("out.txt");
  auto code = platform::RunElevatedExeAndWait(test::FixturePath("echoer.exe"),
                                              "--to=\"" + out + "\" --cwd --args --exit=3");
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 3u);
  const std::string text = test::ReadTextFile(out);
  const std::string fixtures = platform::PathDir(test::FixturePath("echoer.exe"));
  EXPECT_TRUE(platform::EqualFold(text.substr(0, text.find('\n')), fixtures)) << text;
  EXPECT_NE(text.find("arg:--to=" + out + "\narg:--cwd\narg:--args\narg:--exit=3\n"), std::string::npos) << text;

  auto none = platform::RunElevatedExeAndWait(test::FixturePath("echoer.exe"), "");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, 0u);
}

TEST(RunElevatedExeAndWait, FailuresCarryTheirTextsAndExitCodeZero) {
  auto empty = platform::RunElevatedExeAndWait("", "/X");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "executable path required");

  test::TempDir dir("runas-missing");
  auto missing = platform::RunElevatedExeAndWait(dir.file("no-such.exe"), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "elevation request rejected or cancelled");
}

TEST(RunElevatedAndWait, StartsThisProgramAndHandsBackItsExitCode) {
  for (const auto& [action, want] : {std::pair{"exit:0", 0u}, std::pair{"exit:42", 42u}}) {
    test::ElevatedChildAction child(action);
    auto code = platform::RunElevatedAndWait(test::kElevatedChildParameters);
    ASSERT_TRUE(code) << code.error().Message();
    EXPECT_EQ(*code, want) << action;
  }
}

TEST(RunElevatedAndWait, AHelperEndingWithOneAndNoResultIsJudgedByItsExitCode) {
  test::PrivateTemp temp;
  test::ElevatedChildAction child("exit:1");
  auto code = platform::RunElevatedAndWait(test::kElevatedChildParameters);
  ASSERT_TRUE(code) << code.error().Message();
  const installer::ElevatedResult result = installer::ReadAndDeleteAgentOpResult();
  EXPECT_EQ(result, installer::ElevatedResult{});
  EXPECT_EQ(installer::ElevatedHelperFailed(*code, result.Ok, result.Error, result.RootPassword),
            (installer::HelperVerdict{true, "Elevated operation failed (exit code 1)."}));
}

TEST(RunElevatedAndWait, ACorruptPendingFileComesBackAsTheHelpersFailure) {
  // The way the page drives a helper: pending file, elevated start, result read and deleted.
  test::PrivateTemp temp;
  ASSERT_TRUE(installer::WritePendingAgentOp({.Op = "stop"}));
  test::WriteTextFile(installer::pendingAgentOpPath(), "{\"op\":\"stop\",");  // cut short
  test::ElevatedChildAction child("toolbox:/AGENT_START_ALL");
  auto code = platform::RunElevatedAndWait(test::kElevatedChildParameters);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 1u);
  EXPECT_FALSE(platform::FileExists(installer::pendingAgentOpPath()));
  const installer::ElevatedResult result = installer::ReadAndDeleteAgentOpResult();
  EXPECT_FALSE(platform::FileExists(installer::agentOpResultPath()));
  EXPECT_FALSE(result.Ok);
  EXPECT_EQ(result.Error.rfind("read halvex_pending_agent_op.json: ", 0), std::string::npos);
  EXPECT_EQ(result.Error.rfind("parse halvex_pending_agent_op.json: parse error", 0), 0u) << result.Error;
  const auto verdict = installer::ElevatedHelperFailed(*code, result.Ok, result.Error, result.RootPassword);
  EXPECT_TRUE(verdict.failed);
  EXPECT_EQ(verdict.message, result.Error);
  EXPECT_NE(temp.AllLogs().find("\"msg\":\"read pending agent op\""), std::string::npos);
}

// Records of the de-elevated start in this process's log ring.
int launchRecords() {
  int n = 0;
  for (const auto& e : logging::Init().LogRing().Held()) {
    if (e.Message.starts_with("LaunchAsCurrentUser")) ++n;
  }
  return n;
}

TEST(LaunchAsCurrentUser, AnUnelevatedProcessStartsTheProgramDirectly) {
  test::TempDir dir("deelevate");
  const std::string out = dir.file("out.txt");
  const int before = launchRecords();
  auto st = installer::launchAsCurrentUser(false, test::FixturePath("echoer.exe"),
                                           {"--to=" + out, "--args", "--out=done"});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(waitForText(out, "done\n"));
  EXPECT_EQ(test::ReadTextFile(out), "arg:--to=" + out + "\narg:--args\narg:--out=done\ndone\n");
  EXPECT_EQ(launchRecords(), before) << "no token is touched, nothing is logged";
}

TEST(LaunchAsCurrentUser, WithoutADesktopShellNothingStartsElevated) {
  ASSERT_TRUE(platform::IsElevated());
  if (GetShellWindow() != nullptr) GTEST_SKIP() << "a desktop shell runs in this prefix";
  test::TempDir dir("deelevate-noshell");
  const std::string out = dir.file("out.txt");
  auto st = installer::LaunchAsCurrentUser(test::FixturePath("echoer.exe"), {"--to=" + out, "--out=started"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "de-elevate: shell token: GetShellWindow returned NULL");
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Message(), "GetShellWindow returned NULL");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(platform::FileExists(out));
}

using test::StandInShell;

TEST(LaunchAsCurrentUser, AnElevatedProcessStartsTheProgramWithTheShellsToken) {
  if (GetShellWindow() != nullptr) GTEST_SKIP() << "a desktop shell runs in this prefix";
  test::TempDir dir("deelevate-shell");
  const std::string out = dir.file("out.txt");
  {
    StandInShell shell;
    if (!shell.ok()) GTEST_SKIP() << "SetShellWindow is not available here";
    const auto before = logging::Init().LogRing().Held().size();
    auto st = installer::LaunchAsCurrentUser(test::FixturePath("echoer.exe"), {"--to=" + out, "--out=started"});
    ASSERT_TRUE(st) << st.error().Message();
    const auto held = logging::Init().LogRing().Held();
    ASSERT_GT(held.size(), before);
    bool logged = false;
    for (std::size_t i = before; i < held.size(); ++i) {
      if (held[i].Message == "LaunchAsCurrentUser: CreateProcessWithTokenW ok") {
        logged = true;
        EXPECT_EQ(held[i].Attrs.at("exe"), test::FixturePath("echoer.exe"));
      }
    }
    EXPECT_TRUE(logged);
  }
  EXPECT_TRUE(waitForText(out, "started\n"));
  EXPECT_EQ(GetShellWindow(), nullptr) << "the stand-in shell is gone with its window";
}

TEST(PinRunningExecutable, TheImageCannotBeChangedAndCopiesComeFromThePin) {
  auto self = platform::CurrentExecutablePath();
  ASSERT_TRUE(self);
  const std::string original = test::ReadTextFile(*self);
  ASSERT_FALSE(original.empty());
  ASSERT_TRUE(installer::PinRunningExecutable());
  ASSERT_TRUE(installer::PinRunningExecutable()) << "a second call keeps the first pin";
  EXPECT_TRUE(installer::RunningExecutablePinned());

  const std::wstring wself = platform::ToUtf16Lossy(*self);
  const std::wstring moved = wself + L".moved";
  const BOOL renamed = MoveFileExW(wself.c_str(), moved.c_str(), 0);
  if (renamed) MoveFileExW(moved.c_str(), wself.c_str(), 0);
  EXPECT_FALSE(renamed) << "renaming the pinned image must fail";
  HANDLE writer = CreateFileW(wself.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

  // The source path is not used once the image is pinned.
  test::TempDir dir("pin");
  ASSERT_TRUE(installer::copyRunningExecutable(dir.file("not-there.exe"), dir.file("copy.exe")));
  EXPECT_TRUE(test::ReadTextFile(dir.file("copy.exe")) == original);
  ASSERT_TRUE(installer::copyRunningExecutable(dir.file("not-there.exe"), dir.file("again.exe")));
  EXPECT_TRUE(test::ReadTextFile(dir.file("again.exe")) == original) << "a second copy starts at the beginning again";
}

}  // namespace
}  // namespace halvex
