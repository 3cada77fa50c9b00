// How child command lines are quoted, checked against the system's own parser.
#include "platform/hidden_cmd.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/utf.h"

namespace halvex::platform {
namespace {

std::vector<std::string> splitLikeWindows(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(platform::ToUtf8Lossy(argv[i]));
  LocalFree(argv);
  return out;
}

TEST(BuildCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> args;
    std::wstring line;
  } cases[] = {
      {{}, L"prog.exe"},
      {{"/IM", "HalvexAgent.exe", "/F"}, L"prog.exe /IM HalvexAgent.exe /F"},
      {{""}, L"prog.exe \"\""},
      {{"a b"}, L"prog.exe \"a b\""},
      {{"C:\\dir\\"}, L"prog.exe C:\\dir\\"},                  // no quoting: backslashes stay single
      {{"C:\\my dir\\"}, L"prog.exe \"C:\\my dir\\\\\""},      // doubled before the closing quote
      {{"say \"hi\""}, L"prog.exe \"say \\\"hi\\\"\""},
      {{"a\\\"b"}, L"prog.exe \"a\\\\\\\"b\""},                // 1 backslash + quote: 3 + quote
      {{"tab\there"}, L"prog.exe \"tab\there\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildCommandLine("prog.exe", c.args), c.line);
  }
}

TEST(BuildCommandLine, RoundTripsThroughCommandLineToArgvW) {
  const std::vector<std::vector<std::string>> tables = {
      {"plain", "two words", "", "", "end"},
      {"\"", "\\", "\\\\", "\\\"", "a\\\\\"b", "trailing\\", "trailing space\\", "\\\\server\\share\\"},
      {"he said \"hi\" twice \"\"", "--config=C:\\Program Files\\Halvex Agent\\config.toml"},
      {"tab\tinside", "line\nfeed", "v\vt", "  lead", "trail  "},
      {"Grüße", "日本語 テキスト", "emoji 😀"},
      {"--print-config=true"},
  };
  for (const auto& program : {std::string("C:\\Program Files\\Halvex\\HalvexAgent.exe"), std::string("taskkill.exe"),
                              std::string("C:\\trail\\sl ash\\x.exe")}) {
    for (const auto& args : tables) {
      std::vector<std::string> want{program};
      want.insert(want.end(), args.begin(), args.end());
      EXPECT_EQ(splitLikeWindows(BuildCommandLine(program, args)), want) << platform::ToUtf8Lossy(BuildCommandLine(program, args));
    }
  }
}

TEST(HiddenCmd, DescribesAHiddenWindowlessChild) {
  const ProcessAttributes attr = HiddenCmdAttr();
  EXPECT_EQ(attr.startupFlags, static_cast<DWORD>(STARTF_USESHOWWINDOW));
  EXPECT_EQ(attr.showWindow, SW_HIDE);
  EXPECT_EQ(attr.creationFlags, 0x08000000u);

  const HiddenCommand plain = HiddenCmd("taskkill.exe", {"/PID", "7", "/F"});
  EXPECT_EQ(plain.program, "taskkill.exe");
  EXPECT_EQ(plain.args, (std::vector<std::string>{"/PID", "7", "/F"}));
  EXPECT_FALSE(plain.context);
  EXPECT_EQ(plain.attributes.creationFlags, attr.creationFlags);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const HiddenCommand bound = HiddenCmdContext(ctx, "agent.exe", {"--print-config=true"});
  ASSERT_TRUE(bound.context);
  cancel();
  EXPECT_TRUE(bound.context->Done()) << "the command holds the caller's context, not a copy of its state";
}

}  // namespace
}  // namespace halvex::platform
