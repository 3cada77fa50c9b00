#include "installer/detect.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

using platform::registry::Key;

// Each test starts from a machine without any Agent or Toolbox record.
class DetectInstallTest : public ::testing::Test {
 protected:
  void SetUp() override { clearMachine(); }
  void TearDown() override { clearMachine(); }

  static void clearMachine() {
    deleteAgentService();
    ASSERT_TRUE(platform::registry::DeleteTree(HKEY_LOCAL_MACHINE, kAgentUninstallKey));
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      ASSERT_TRUE(platform::registry::DeleteTree(root, kToolboxUninstallKey));
      if (auto run = Key::Open(root, kRunKey, KEY_SET_VALUE)) (void)run->DeleteValue(kToolboxRunValue);
    }
  }

  static void writeValues(HKEY root, std::string_view path,
                          std::initializer_list<std::pair<const char*, const char*>> values) {
    auto key = Key::Create(root, path);
    ASSERT_TRUE(key) << key.error().Message();
    for (const auto& [name, value] : values) ASSERT_TRUE(key->WriteString(name, value));
  }

  static void createAgentService(const std::string& binaryPath, DWORD startType) {
    platform::UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(scm);
    platform::UniqueScHandle svc(CreateServiceW(scm.get(), L"HalvexAgent", L"Halvex Agent", SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL,
                                      platform::ToUtf16Lossy(binaryPath).c_str(), nullptr, nullptr, nullptr, nullptr,
                                      nullptr));
    ASSERT_TRUE(svc) << "CreateServiceW: " << GetLastError();
  }

  static void deleteAgentService() {
    platform::UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return;
    platform::UniqueScHandle svc(OpenServiceW(scm.get(), L"HalvexAgent", SERVICE_ALL_ACCESS));
    if (svc) DeleteService(svc.get());
  }
};

TEST_F(DetectInstallTest, NothingInstalled) { EXPECT_EQ(DetectInstall(), InstallState{}); }

TEST_F(DetectInstallTest, AgentFromItsUninstallEntry) {
  writeValues(HKEY_LOCAL_MACHINE, kAgentUninstallKey,
              {{"InstallLocation", "C:\\Halvex\\Agent"}, {"DisplayVersion", "3.1.0"}});
  const InstallState st = DetectInstall();
  EXPECT_TRUE(st.Installed);
  EXPECT_FALSE(st.NeedsReconfigure);
  EXPECT_EQ(st.InstallDir, "C:\\Halvex\\Agent");
  EXPECT_EQ(st.Version, "3.1.0");
}

TEST_F(DetectInstallTest, EntryWithoutLocationAndNoService) {
  writeValues(HKEY_LOCAL_MACHINE, kAgentUninstallKey, {{"InstallLocation", ""}, {"DisplayVersion", "3.1.0"}});
  const InstallState st = DetectInstall();
  EXPECT_FALSE(st.Installed);
  EXPECT_FALSE(st.NeedsReconfigure);
  EXPECT_EQ(st.InstallDir, "");
  EXPECT_EQ(st.Version, "3.1.0");
}

TEST_F(DetectInstallTest, AgentKnownOnlyThroughItsService) {
  test::TempDir dir("agent-svc");
  test::CopyFileOrFail(test::FixturePath("version_string.exe"), dir.file("HalvexAgent.exe"));
  // A quoted path with an argument after it, the way the Agent registers itself.
  createAgentService("\"" + dir.file("HalvexAgent.exe") + "\" --service", SERVICE_AUTO_START);

  auto path = ServiceBinaryPath();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir.file("HalvexAgent.exe"));

  const InstallState st = DetectInstall();
  EXPECT_FALSE(st.Installed);
  EXPECT_TRUE(st.NeedsReconfigure);
  EXPECT_EQ(st.InstallDir, dir.path());
  EXPECT_EQ(st.Version, "2.4.1");  // from the executable's version resource, formatted
  EXPECT_TRUE(st.HasAutoStart);
}

TEST_F(DetectInstallTest, ServiceWhoseExecutableIsMissingIsNotAnAgent) {
  test::TempDir dir("agent-gone");
  createAgentService(dir.file("HalvexAgent.exe"), SERVICE_DEMAND_START);
  const InstallState st = DetectInstall();
  EXPECT_FALSE(st.NeedsReconfigure);
  EXPECT_EQ(st.InstallDir, "");
  EXPECT_FALSE(st.HasAutoStart) << "start type 3 is not automatic";
}

TEST_F(DetectInstallTest, MissingServiceIsAnErrorFromServiceBinaryPath) {
  auto path = ServiceBinaryPath();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Win32Code(), static_cast<std::uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(DetectInstallTest, StartValueTwoIsAutoStartWhateverTheDelayedFlag) {
  writeValues(HKEY_LOCAL_MACHINE, kAgentUninstallKey, {{"InstallLocation", "C:\\A"}});
  auto key = Key::Create(HKEY_LOCAL_MACHINE, std::string(kServicesKey) + "\\HalvexAgentProbe");
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->WriteDword("Start", 2));
  ASSERT_TRUE(key->WriteDword("DelayedAutostart", 0));
  EXPECT_TRUE(isServiceDelayedAuto("HalvexAgentProbe"));
  ASSERT_TRUE(key->WriteDword("Start", 3));
  EXPECT_FALSE(isServiceDelayedAuto("HalvexAgentProbe"));
  ASSERT_TRUE(key->WriteString("Start", "2"));
  EXPECT_FALSE(isServiceDelayedAuto("HalvexAgentProbe")) << "a value that does not read as a number";
  EXPECT_FALSE(isServiceDelayedAuto("NoSuchServiceHere"));
  ASSERT_TRUE(platform::registry::DeleteTree(HKEY_LOCAL_MACHINE, std::string(kServicesKey) + "\\HalvexAgentProbe"));
}

TEST_F(DetectInstallTest, ToolboxInBothHivesTakesTheMachineEntry) {
  writeValues(HKEY_LOCAL_MACHINE, kToolboxUninstallKey, {{"InstallLocation", "C:\\Program Files\\Halvex Toolbox"}});
  writeValues(HKEY_CURRENT_USER, kToolboxUninstallKey, {{"InstallLocation", "C:\\Users\\me\\AppData\\Local\\HT"}});
  writeValues(HKEY_LOCAL_MACHINE, kRunKey, {{"HalvexToolbox", "\"C:\\Program Files\\Halvex Toolbox\\HalvexToolbox.exe\" /TRAY"}});
  const InstallState st = DetectInstall();
  EXPECT_TRUE(st.ToolboxInstalled);
  EXPECT_TRUE(st.ToolboxAllUsers);
  EXPECT_EQ(st.ToolboxInstallDir, "C:\\Program Files\\Halvex Toolbox");
}

TEST_F(DetectInstallTest, PerUserToolboxWithoutRunValueIsNotInstalled) {
  writeValues(HKEY_CURRENT_USER, kToolboxUninstallKey, {{"InstallLocation", "C:\\Users\\me\\AppData\\Local\\HT"}});
  InstallState st = DetectInstall();
  EXPECT_FALSE(st.ToolboxInstalled);
  EXPECT_FALSE(st.ToolboxAllUsers);
  EXPECT_EQ(st.ToolboxInstallDir, "C:\\Users\\me\\AppData\\Local\\HT");

  writeValues(HKEY_CURRENT_USER, kRunKey, {{"HalvexToolbox", ""}});
  EXPECT_FALSE(DetectInstall().ToolboxInstalled) << "an empty Run value does not count";
  writeValues(HKEY_CURRENT_USER, kRunKey, {{"HalvexToolbox", "x.exe /TRAY"}});
  EXPECT_TRUE(DetectInstall().ToolboxInstalled);
}

TEST(ParseServiceBinaryPath, Cases) {
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"\"C:\\Program Files\\Halvex\\HalvexAgent.exe\" --service", "C:\\Program Files\\Halvex\\HalvexAgent.exe"},
      {"C:\\Halvex\\HalvexAgent.exe --service", "C:\\Halvex\\HalvexAgent.exe"},
      {"C:\\Program Files\\Halvex\\HalvexAgent.exe", "C:\\Program"},
      {"\"C:\\Halvex\\HalvexAgent.exe --x", "C:\\Halvex\\HalvexAgent.exe"},
      {"  C:/Halvex//bin/../HalvexAgent.exe\t-x", "C:\\Halvex\\HalvexAgent.exe"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseServiceBinaryPath(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace halvex::installer
