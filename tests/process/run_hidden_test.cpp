// Hidden child processes for real: output capture, argument transport, cancellation.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "installer/processes.h"
#include "platform/handles.h"
#include "platform/utf.h"
#include "platform/hidden_cmd.h"
#include "process/spawn.h"
#include "support/test_env.h"

namespace halvex::platform {
namespace {

using namespace std::chrono_literals;

std::string echoer() { return test::FixturePath("echoer.exe"); }

TEST(RunHidden, CapturesStreamsApartAndTogetherWithTheExitCode) {
  const std::vector<std::string> args{"--out=first out", "--err=first err", "--out=second out", "--exit=7"};

  HiddenCommand separate = HiddenCmd(echoer(), args);
  separate.capture = OutputCapture::Separate;
  auto out = RunHidden(separate);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exitCode, 7u);
  EXPECT_EQ(out->stdoutText, "first out\nsecond out\n");
  EXPECT_EQ(out->stderrText, "first err\n");
  EXPECT_EQ(out->combined, "");

  auto both = RunHidden(HiddenCmd(echoer(), args));
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->exitCode, 7u);
  EXPECT_EQ(both->combined, "first out\nfirst err\nsecond out\n") << "one pipe keeps the order of writes";

  HiddenCommand quiet = HiddenCmd(echoer(), {"--out=x", "--exit=3"});
  quiet.capture = OutputCapture::None;
  auto none = RunHidden(quiet);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->exitCode, 3u);
  EXPECT_EQ(none->combined, "");
}

TEST(RunHidden, ArgumentsArriveIntact) {
  const std::vector<std::string> args{
      "--args", "two words", "", "say \"hi\"", "C:\\my dir\\", "a\\\\\"b", "\\\\server\\share\\", "tab\there",
      "Grüße 日本"};
  auto out = RunHidden(HiddenCmd(echoer(), args));
  ASSERT_TRUE(out) << out.error().Message();
  std::string want;
  for (const auto& a : args) want += "arg:" + a + "\n";
  EXPECT_EQ(out->combined, want);
}

TEST(RunHidden, ChildInheritsOnlyItsStandardHandles) {
  // An inheritable handle of ours that any child started with plain inheritance would get.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  platform::UniqueHandle event(CreateEventW(&sa, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));

  // Control: with plain inheritance the child does see it, so the probe can tell.
  {
    platform::UniqueHandle read, write;
    ASSERT_TRUE(CreatePipe(read.put(), write.put(), &sa, 0));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = write.get();
    PROCESS_INFORMATION pi{};
    std::wstring line = BuildCommandLine(echoer(), {"--handle=" + value});
    ASSERT_TRUE(CreateProcessW(platform::ToUtf16Lossy(echoer()).c_str(), line.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    platform::UniqueHandle process(pi.hProcess), thread(pi.hThread);
    write.reset();
    char buffer[64] = {};
    DWORD n = 0;
    ReadFile(read.get(), buffer, sizeof buffer - 1, &n, nullptr);
    WaitForSingleObject(process.get(), 10000);
    ASSERT_EQ(std::string(buffer, n), "open\n");
  }

  for (OutputCapture capture : {OutputCapture::Combined, OutputCapture::Separate}) {
    HiddenCommand cmd = HiddenCmd(echoer(), {"--handle=" + value});
    cmd.capture = capture;
    auto out = RunHidden(cmd);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->combined + out->stdoutText, "closed\n");
  }
}

TEST(RunHidden, FullPipesNeverStall) {
  // Far beyond any pipe buffer, on both streams at once.
  constexpr int kBytes = 2 * 1024 * 1024;
  HiddenCommand cmd = HiddenCmd(echoer(), {"--flood=" + std::to_string(kBytes)});
  cmd.capture = OutputCapture::Separate;
  auto out = RunHidden(cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->stdoutText, std::string(kBytes, 'o'));
  EXPECT_EQ(out->stderrText, std::string(kBytes, 'e'));

  auto combined = RunHidden(HiddenCmd(echoer(), {"--flood=" + std::to_string(kBytes)}));
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->combined.size(), 2u * kBytes);
}

TEST(RunHidden, ContextEndKillsTheChildAndReportsTheContextError) {
  test::TempDir dir("halvex-cancel");
  const std::string image = test::UniqueImageName("halvex-cancel-sleeper");
  test::CopyFileOrFail(test::FixturePath("sleeper.exe"), dir.file(image));

  struct Case {
    const char* name;
    bool deadline;
  } cases[] = {{"cancel", false}, {"deadline", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.deadline ? Context::WithTimeout(Context::Background(), 500ms)
                                    : Context::WithCancel(Context::Background());
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(500ms);
        cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    auto out = RunHidden(HiddenCmdContext(ctx, dir.file(image), {"--print-pid"}));
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();

    ASSERT_FALSE(out) << "a sleeping child only ends when killed";
    EXPECT_TRUE(out.error().Is(c.deadline ? Error::Kind::DeadlineExceeded : Error::Kind::Cancelled))
        << out.error().Message();
    EXPECT_EQ(out.error().Message(), c.deadline ? "context deadline exceeded" : "context canceled");
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(installer::isProcessRunning(image)) << "the child was killed, not left behind";
  }
}

TEST(RunHidden, EndedContextStartsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto out = RunHidden(HiddenCmdContext(ctx, echoer(), {"--exit=0"}));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(Error::Kind::Cancelled));
}

TEST(RunHidden, ProgramThatCannotStartIsAnError) {
  auto missing = RunHidden(HiddenCmd("C:\\no\\such\\program.exe", {}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("C:\\no\\such\\program.exe"), std::string::npos)
      << missing.error().Message();

  auto unknown = RunHidden(HiddenCmd("halvex-no-such-tool.exe", {}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "exec: \"halvex-no-such-tool.exe\": executable file not found in %PATH%");
}

TEST(RunHidden, BareNamesComeFromPathNotTheCurrentDirectory) {
  // A system tool is found through PATH, with or without its extension.
  for (const char* name : {"taskkill.exe", "taskkill"}) {
    auto out = RunHidden(HiddenCmd(name, {"/PID", "0", "/F"}));
    ASSERT_TRUE(out) << name << ": " << out.error().Message();
  }

  // A program planted in the current directory under a bare name is not run.
  test::TempDir dir("halvex-planted");
  const std::string planted = test::UniqueImageName("halvex-planted");
  test::CopyFileOrFail(echoer(), dir.file(planted));
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(platform::ToUtf16Lossy(dir.path()).c_str()));
  auto out = RunHidden(HiddenCmd(planted, {"--out=ran"}));
  SetCurrentDirectoryW(previous);
  ASSERT_FALSE(out) << "ran: " << out->combined;

  // Named with its folder, the same program runs, in the working directory asked for.
  HiddenCommand explicitPath = HiddenCmd(dir.file(planted), {"--out=ran", "--cwd"});
  explicitPath.workingDir = dir.path();
  auto ran = RunHidden(explicitPath);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->combined, "ran\n" + dir.path() + "\n");
}

}  // namespace
}  // namespace halvex::platform
