// Install paths, lexical path comparison and the folder-removal command of the Toolbox flows.
#include "installer/toolbox_paths.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "installer/toolbox_flows.h"
#include "support/stand_ins.h"

namespace halvex::installer {
namespace {

TEST(PathsEqualLexically, Cases) {
  const struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"C:\\Halvex\\Agent", "c:\\halvex\\AGENT", true},
      {"C:\\Halvex\\Agent\\", "C:\\Halvex\\Agent", true},
      {"C:/Halvex//Agent", "C:\\Halvex\\Agent", true},
      {"C:\\Halvex\\.\\x\\..\\Agent", "C:\\Halvex\\Agent", true},
      {"C:\\", "C:\\", true},
      {"C:\\Halvex\\Agent", "C:\\Halvex\\Agent2", false},
      {"", "", false},  // an empty first path never matches
      {"", ".", false},
      {"C:\\Halvex", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathsEqual(c.a, c.b), c.want) << c.a << " | " << c.b;
}

TEST(DirectoryRemovalCommand, HiddenPowerShellOutsideTheFolder) {
  const platform::HiddenCommand cmd = directoryRemovalCommand("C:\\Users\\O'Brien\\AppData\\Local\\T [1]\\Toolbox");
  EXPECT_EQ(cmd.program, "powershell");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{
                          "-WindowStyle", "Hidden", "-NonInteractive", "-Command",
                          "Start-Sleep -Seconds 2; Remove-Item -Recurse -Force -ErrorAction SilentlyContinue "
                          "-LiteralPath 'C:\\Users\\O''Brien\\AppData\\Local\\T [1]\\Toolbox'"}));
  const platform::ProcessAttributes hidden = platform::HiddenCmdAttr();
  EXPECT_EQ(cmd.attributes.startupFlags, hidden.startupFlags);
  EXPECT_EQ(cmd.attributes.showWindow, hidden.showWindow);
  EXPECT_EQ(cmd.attributes.creationFlags, hidden.creationFlags);
  EXPECT_EQ(cmd.capture, platform::OutputCapture::None);
  EXPECT_EQ(cmd.workingDir, "C:\\Users\\O'Brien\\AppData\\Local\\T [1]") << "never inside the folder it removes";
}

TEST(ToolboxPaths, EnvironmentAndItsFallbacks) {
  test::ScopedEnv profile(L"USERPROFILE", "C:\\Users\\Anna");
  {
    test::ScopedEnv local(L"LOCALAPPDATA", "D:\\Local");
    test::ScopedEnv roaming(L"APPDATA", "D:\\Roaming");
    test::ScopedEnv pf(L"ProgramFiles", "E:\\Programs");
    test::ScopedEnv pd(L"ProgramData", "E:\\Data");
    EXPECT_EQ(ToolboxInstallDir(false), "D:\\Local\\Tessor Software GmbH\\Halvex\\Toolbox");
    EXPECT_EQ(ToolboxInstallDir(true), "E:\\Programs\\Tessor Software GmbH\\Halvex\\Toolbox");
    EXPECT_EQ(ToolboxUpdateDir(), "D:\\Local\\Tessor Software GmbH\\Halvex\\Toolbox\\update");
    EXPECT_EQ(DefaultInstallDir(), "E:\\Programs\\Tessor Software GmbH\\Halvex\\Agent");
    EXPECT_EQ(startMenuShortcutPath(false), "D:\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Halvex Toolbox.lnk");
    EXPECT_EQ(startMenuShortcutPath(true), "E:\\Data\\Microsoft\\Windows\\Start Menu\\Programs\\Halvex Toolbox.lnk");
  }
  test::ScopedEnv local(L"LOCALAPPDATA", "");
  test::ScopedEnv roaming(L"APPDATA", "");
  test::ScopedEnv pf(L"ProgramFiles", "");
  test::ScopedEnv pd(L"ProgramData", "");
  EXPECT_EQ(ToolboxInstallDir(false), "C:\\Users\\Anna\\AppData\\Local\\Tessor Software GmbH\\Halvex\\Toolbox");
  EXPECT_EQ(ToolboxInstallDir(true), "C:\\Program Files\\Tessor Software GmbH\\Halvex\\Toolbox");
  EXPECT_EQ(startMenuShortcutPath(false),
            "C:\\Users\\Anna\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Halvex Toolbox.lnk");
  EXPECT_EQ(startMenuShortcutPath(true),
            "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Halvex Toolbox.lnk");
}

}  // namespace
}  // namespace halvex::installer
