#include "installer/registry_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "installer/detect.h"
#include "installer/endpoints.h"
#include "logging/logger.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

using platform::registry::Key;

constexpr const char* kTestEntryPrefix = "HalvexRecordsTest";

std::string readText(HKEY root, std::string_view path, std::string_view name) {
  auto key = Key::Open(root, path);
  if (!key) return "<no key>";
  auto v = key->ReadString(name);
  return v ? *v : "<missing>";
}

std::optional<std::uint32_t> readDword(HKEY root, std::string_view path, std::string_view name) {
  auto key = Key::Open(root, path);
  if (!key) return std::nullopt;
  auto v = key->ReadDword(name);
  return v ? std::optional<std::uint32_t>(*v) : std::nullopt;
}

bool keyExists(HKEY root, std::string_view path) { return Key::Open(root, path).has_value(); }

std::string runningExe() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return platform::ToUtf8Lossy(std::wstring_view(buf, n));
}

void writeFileOfSize(const std::string& path, size_t bytes) { test::WriteTextFile(path, std::string(bytes, 'x')); }

// Every test starts and ends without the records this file's subjects write, so the detection
// tests sharing this registry see a clean machine.
class RegistryRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear();
    // Windows always has both Run keys; a fresh Wine prefix may lack the per-user one.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) ASSERT_TRUE(Key::Create(root, kRunKey));
  }
  void TearDown() override { clear(); }

  static void clear() {
    ASSERT_TRUE(platform::registry::DeleteTree(HKEY_LOCAL_MACHINE, kAgentUninstallKey));
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      ASSERT_TRUE(platform::registry::DeleteTree(root, kToolboxUninstallKey));
      ASSERT_TRUE(platform::registry::DeleteTree(root, kRegionKey));
      if (auto run = Key::Open(root, kRunKey, KEY_SET_VALUE)) {
        (void)run->DeleteValue(kToolboxRunValue);
        (void)run->DeleteValue(kLegacyRunValue);
      }
    }
    for (const auto& [root, list] : lists()) {
      auto key = Key::Open(root, list, KEY_READ);
      if (!key) continue;
      for (const std::string& name : key->SubkeyNames().value_or(std::vector<std::string>{})) {
        if (name.starts_with(kTestEntryPrefix)) {
          ASSERT_TRUE(platform::registry::DeleteTree(root, std::string(list) + "\\" + name));
        }
      }
    }
  }

  static std::vector<std::pair<HKEY, std::string_view>> lists() {
    return {{HKEY_LOCAL_MACHINE, kUninstallKeyRoot},
            {HKEY_LOCAL_MACHINE, kWow64UninstallKeyRoot},
            {HKEY_CURRENT_USER, kUninstallKeyRoot}};
  }

  static void writeEntry(HKEY root, std::string_view list, std::string_view id,
                         std::initializer_list<std::pair<const char*, const char*>> values) {
    auto key = Key::Create(root, std::string(list) + "\\" + kTestEntryPrefix + std::string(id));
    ASSERT_TRUE(key) << key.error().Message();
    for (const auto& [name, value] : values) ASSERT_TRUE(key->WriteString(name, value));
  }

  static void writeRegion(HKEY root, std::optional<std::string> value) {
    auto key = Key::Create(root, kRegionKey);
    ASSERT_TRUE(key);
    if (value) {
      ASSERT_TRUE(key->WriteString(kRegionValue, *value));
    }
  }
};

// --- Uninstall entries ---

TEST_F(RegistryRecordsTest, AgentEntryHoldsEveryValue) {
  test::TempDir dir("agent-entry");
  writeFileOfSize(dir.file("HalvexAgent.exe"), 10 * 1024 + 1023);  // 10 KiB, rounded down
  ASSERT_FALSE(AgentARPExists());

  auto st = WriteUninstallKeys(dir.path(), "3.2.1");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(AgentARPExists());

  // No Toolbox installed for all users: the entry starts a copy of the running Toolbox placed
  // in the Agent's folder, never the program that happened to run the install.
  const std::string copy = dir.file("HalvexToolbox.exe");
  ASSERT_TRUE(platform::FileExists(copy));
  EXPECT_EQ(test::ReadTextFile(copy), test::ReadTextFile(runningExe()));
  const std::string toolbox = forwardSlashes(copy);
  ASSERT_EQ(toolbox.find('\\'), std::string::npos);
  const struct {
    const char* name;
    std::string want;
  } values[] = {
      {"DisplayName", "Halvex Agent"},
      {"Publisher", "Tessor Software GmbH"},
      {"HelpLink", "https://halvex.io/docs"},
      {"URLInfoAbout", "https://halvex.io"},
      {"DisplayVersion", "3.2.1"},
      {"InstallLocation", dir.path()},
      {"DisplayIcon", dir.file("HalvexAgent.exe") + ",0"},
      {"UninstallString", "\"" + toolbox + "\" /UNINSTALL"},
      {"ModifyPath", "\"" + toolbox + "\" /REPAIR"},
  };
  for (const auto& v : values) EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, kAgentUninstallKey, v.name), v.want) << v.name;
  EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, kAgentUninstallKey, "EstimatedSize"), 10u);
  EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, kAgentUninstallKey, "NoModify"), 0u);
  EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, kAgentUninstallKey, "NoRepair"), 0u);
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, kAgentUninstallKey)) << "the Agent entry is machine-wide only";
}

TEST_F(RegistryRecordsTest, AgentEntryWithoutReadableExecutableEstimatesDefaultSize) {
  test::TempDir dir("agent-noexe");
  ASSERT_TRUE(WriteUninstallKeys(dir.path(), "1.0.0"));
  EXPECT_EQ(readDword(HKEY_LOCAL_MACHINE, kAgentUninstallKey, "EstimatedSize"), 51200u);
}

TEST(RegistryRecordsCommands, AgentCommandsUseForwardSlashes) {
  const std::string exe = "C:\\Program Files\\Tessor Software GmbH\\Halvex\\Toolbox\\HalvexToolbox.exe";
  EXPECT_EQ(quotedCommand(forwardSlashes(exe), "/UNINSTALL"),
            "\"C:/Program Files/Tessor Software GmbH/Halvex/Toolbox/HalvexToolbox.exe\" /UNINSTALL");
  EXPECT_EQ(quotedCommand(exe, "--tray"),
            "\"C:\\Program Files\\Tessor Software GmbH\\Halvex\\Toolbox\\HalvexToolbox.exe\" --tray");
}

TEST_F(RegistryRecordsTest, ToolboxEntryGoesToTheChosenHive) {
  for (const bool allUsers : {true, false}) {
    SCOPED_TRACE(allUsers ? "all users" : "current user");
    const HKEY hive = allUsers ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    const HKEY other = allUsers ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    test::TempDir dir("toolbox-entry");
    const std::string exe = dir.file("HalvexToolbox.exe");
    writeFileOfSize(exe, 3 * 1024);

    auto st = WriteToolboxUninstallKey(exe, "1.0.9", allUsers);
    ASSERT_TRUE(st) << st.error().Message();
    const struct {
      const char* name;
      std::string want;
    } values[] = {
        {"DisplayName", "Halvex Toolbox"},
        {"Publisher", "Tessor Software GmbH"},
        {"HelpLink", "https://halvex.io/docs"},
        {"URLInfoAbout", "https://halvex.io"},
        {"DisplayVersion", "1.0.9"},
        {"InstallLocation", dir.path()},
        {"DisplayIcon", exe + ",0"},
        {"UninstallString", "\"" + exe + "\" /UNINSTALL_TOOLBOX"},
        {"ModifyPath", "\"" + exe + "\" /MODIFY"},
    };
    for (const auto& v : values) EXPECT_EQ(readText(hive, kToolboxUninstallKey, v.name), v.want) << v.name;
    EXPECT_EQ(readDword(hive, kToolboxUninstallKey, "EstimatedSize"), 3u);
    EXPECT_EQ(readDword(hive, kToolboxUninstallKey, "NoModify"), 0u);
    EXPECT_EQ(readDword(hive, kToolboxUninstallKey, "NoRepair"), 0u);
    EXPECT_FALSE(keyExists(other, kToolboxUninstallKey));

    DeleteToolboxUninstallKey();
    EXPECT_FALSE(keyExists(hive, kToolboxUninstallKey));
  }
}

TEST_F(RegistryRecordsTest, ToolboxEntryWithoutReadableExecutableEstimatesDefaultSize) {
  test::TempDir dir("toolbox-noexe");
  ASSERT_TRUE(WriteToolboxUninstallKey(dir.file("HalvexToolbox.exe"), "1.0.9", false));
  EXPECT_EQ(readDword(HKEY_CURRENT_USER, kToolboxUninstallKey, "EstimatedSize"), 20480u);
}

TEST_F(RegistryRecordsTest, DeleteToolboxEntryClearsBothHives) {
  ASSERT_TRUE(WriteToolboxUninstallKey("C:\\A\\HalvexToolbox.exe", "1", true));
  ASSERT_TRUE(WriteToolboxUninstallKey("C:\\B\\HalvexToolbox.exe", "1", false));
  DeleteToolboxUninstallKey();
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kToolboxUninstallKey));
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, kToolboxUninstallKey));
  DeleteToolboxUninstallKey();  // nothing left to delete: no failure to report
}

TEST_F(RegistryRecordsTest, AgentEntryStartsTheToolboxInstalledForAllUsers) {
  test::TempDir agent("agent-entry");
  test::TempDir toolbox("toolbox-all-users");
  writeFileOfSize(toolbox.file("HalvexToolbox.exe"), 2048);
  ASSERT_TRUE(WriteToolboxUninstallKey(toolbox.file("HalvexToolbox.exe"), "1.0.9", /*allUsers=*/true));

  ASSERT_TRUE(WriteUninstallKeys(agent.path(), "3.2.1"));
  const std::string installed = forwardSlashes(toolbox.file("HalvexToolbox.exe"));
  EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, kAgentUninstallKey, "UninstallString"), "\"" + installed + "\" /UNINSTALL");
  EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, kAgentUninstallKey, "ModifyPath"), "\"" + installed + "\" /REPAIR");
  EXPECT_FALSE(platform::FileExists(agent.file("HalvexToolbox.exe"))) << "no copy needed";
  EXPECT_EQ(MachineToolboxPath(agent.path()).value_or("?"), toolbox.file("HalvexToolbox.exe"));

  // A Toolbox installed per user lives in a folder its user can change: it is not used.
  DeleteToolboxUninstallKey();
  ASSERT_TRUE(WriteToolboxUninstallKey(toolbox.file("HalvexToolbox.exe"), "1.0.9", /*allUsers=*/false));
  EXPECT_EQ(MachineToolboxPath(agent.path()).value_or("?"), agent.file("HalvexToolbox.exe"));
  // An all-users entry whose program is gone is not used either.
  DeleteToolboxUninstallKey();
  test::TempDir empty("toolbox-gone");
  ASSERT_TRUE(WriteToolboxUninstallKey(empty.file("HalvexToolbox.exe"), "1.0.9", /*allUsers=*/true));
  EXPECT_EQ(MachineToolboxPath(agent.path()).value_or("?"), agent.file("HalvexToolbox.exe"));
  ASSERT_TRUE(platform::registry::DeleteTree(HKEY_LOCAL_MACHINE, kAgentUninstallKey));
}

// --- Run value ---

TEST_F(RegistryRecordsTest, RunValueGoesToTheChosenHive) {
  const std::string exe = "C:\\Program Files\\Halvex Toolbox\\HalvexToolbox.exe";
  for (const bool allUsers : {true, false}) {
    SCOPED_TRACE(allUsers ? "all users" : "current user");
    const HKEY hive = allUsers ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    const HKEY other = allUsers ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    auto st = WriteToolboxRunKey(exe, allUsers);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(readText(hive, kRunKey, kToolboxRunValue), "\"" + exe + "\" --tray");
    EXPECT_EQ(readText(other, kRunKey, kToolboxRunValue), "<missing>");
    EXPECT_TRUE(IsToolboxAutostart()) << "detection sees what was written";
    ASSERT_TRUE(DeleteToolboxRunKey());
    EXPECT_EQ(readText(hive, kRunKey, kToolboxRunValue), "<missing>");
  }
}

TEST_F(RegistryRecordsTest, RunValueFailuresReadAsTheRecordsOwnTexts) {
  // The Run key is opened, never created: without it the write fails naming the key.
  ASSERT_TRUE(platform::registry::DeleteTree(HKEY_CURRENT_USER, kRunKey));
  auto st = WriteToolboxRunKey("C:\\T\\HalvexToolbox.exe", false);
  ASSERT_TRUE(Key::Create(HKEY_CURRENT_USER, kRunKey));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open Run key: " + Error::FromWin32(ERROR_FILE_NOT_FOUND).Message());
}

TEST_F(RegistryRecordsTest, DeleteRunValueRemovesTheLegacyValueInBothHives) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    auto run = Key::Open(root, kRunKey, KEY_SET_VALUE);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->WriteString(kToolboxRunValue, "\"x.exe\" --tray"));
    ASSERT_TRUE(run->WriteString(kLegacyRunValue, "\"old.exe\""));
    ASSERT_TRUE(run->WriteString("SomebodyElse", "keep.exe"));
  }
  EXPECT_TRUE(DeleteToolboxRunKey());
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    EXPECT_EQ(readText(root, kRunKey, kToolboxRunValue), "<missing>");
    EXPECT_EQ(readText(root, kRunKey, kLegacyRunValue), "<missing>");
    EXPECT_EQ(readText(root, kRunKey, "SomebodyElse"), "keep.exe") << "other programs' values stay";
    auto run = Key::Open(root, kRunKey, KEY_SET_VALUE);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->DeleteValue("SomebodyElse"));
  }
  EXPECT_TRUE(DeleteToolboxRunKey()) << "nothing to delete is still success";
}

// --- Region ---

TEST_F(RegistryRecordsTest, RegionReadRules) {
  const std::optional<std::string> none;
  const struct {
    const char* what;
    bool userKey;
    std::optional<std::string> user;
    bool machineKey;
    std::optional<std::string> machine;
    const char* region;
    bool isSet;
  } cases[] = {
      {"nothing stored", false, none, false, none, "global", false},
      {"russia in HKLM", false, none, true, "russia", "russia", true},
      {"capital R is not russia", false, none, true, "Russia", "global", true},
      {"blank around russia is not russia", true, " russia", false, none, "global", true},
      {"unknown text", true, "mars", false, none, "global", true},
      {"HKCU wins over HKLM", true, "russia", true, "global", "russia", true},
      {"HKCU global wins over HKLM russia", true, "global", true, "russia", "global", true},
      {"HKCU key without value lets HKLM decide", true, none, true, "russia", "russia", true},
      {"keys without values", true, none, true, none, "global", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    if (c.userKey) writeRegion(HKEY_CURRENT_USER, c.user);
    if (c.machineKey) writeRegion(HKEY_LOCAL_MACHINE, c.machine);
    EXPECT_EQ(ReadRegion(), c.region);
    EXPECT_EQ(IsRegionSet(), c.isSet);
  }
}

TEST_F(RegistryRecordsTest, RegionValueOfAnotherTypeDoesNotCount) {
  auto user = Key::Create(HKEY_CURRENT_USER, kRegionKey);
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->WriteDword(kRegionValue, 1));
  EXPECT_FALSE(IsRegionSet());
  writeRegion(HKEY_LOCAL_MACHINE, "russia");
  EXPECT_EQ(ReadRegion(), "russia") << "an unreadable HKCU value lets HKLM decide";
}

TEST_F(RegistryRecordsTest, WriteRegionStoresTheTextAsGivenInTheMachineHive) {
  ASSERT_TRUE(WriteRegion("Russia"));
  EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, kRegionKey, kRegionValue), "Russia") << "not validated or normalised";
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, kRegionKey));
  EXPECT_TRUE(IsRegionSet());
  EXPECT_EQ(ReadRegion(), "global");

  ASSERT_TRUE(WriteRegion("russia"));
  EXPECT_EQ(ReadRegion(), "russia");

  // A per-user choice made earlier still wins over a later machine-wide write.
  writeRegion(HKEY_CURRENT_USER, "global");
  ASSERT_TRUE(WriteRegion("russia"));
  EXPECT_EQ(ReadRegion(), "global");
}

// --- Manager lookup ---

TEST(DisplayNameMatches, Cases) {
  const struct {
    const char* displayName;
    bool match;
  } cases[] = {
      {"Halvex Manager", true},
      {"Halvex Manager 2.4.0", true},
      {"HALVEX MANAGER", true},
      {"halvex manager 1.0", true},
      {"Halvex Managers", false},
      {"Halvex Manager2", false},
      {"Halvex Manager\t2", false},
      {" Halvex Manager", false},
      {"Halvex", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(displayNameMatches(c.displayName, "Halvex Manager"), c.match) << c.displayName;
  EXPECT_TRUE(displayNameMatches("ÄRGER TOOL 1", "ärger tool")) << "lower-casing is Unicode, not ASCII only";
}

TEST_F(RegistryRecordsTest, FindByDisplayNameSearchesAllThreeLists) {
  const std::string wanted = "Halvex Records Probe";
  EXPECT_EQ(FindByDisplayName(wanted), InstalledProgram{}) << "no match anywhere";

  // Only in each single list in turn: every list is searched.
  for (const auto& [root, list] : lists()) {
    clear();
    writeEntry(root, list, "Only", {{"DisplayName", "Halvex Records Probe 1.2"},
                                    {"InstallLocation", "C:\\Probe"},
                                    {"DisplayVersion", "1.2"},
                                    {"DisplayIcon", "C:\\Probe\\probe.exe,0"}});
    EXPECT_EQ(FindByDisplayName(wanted), (InstalledProgram{"C:\\Probe", "1.2", "C:\\Probe\\probe.exe"})) << list;
  }

  // In all three: the machine's 64-bit list first, then the 32-bit one, then the user's.
  clear();
  writeEntry(HKEY_CURRENT_USER, kUninstallKeyRoot, "User", {{"DisplayName", wanted.c_str()}, {"DisplayVersion", "user"}});
  writeEntry(HKEY_LOCAL_MACHINE, kWow64UninstallKeyRoot, "Wow", {{"DisplayName", wanted.c_str()}, {"DisplayVersion", "wow"}});
  EXPECT_EQ(FindByDisplayName(wanted).displayVersion, "wow");
  writeEntry(HKEY_LOCAL_MACHINE, kUninstallKeyRoot, "Native", {{"DisplayName", wanted.c_str()}, {"DisplayVersion", "native"}});
  EXPECT_EQ(FindByDisplayName(wanted).displayVersion, "native");
}

TEST_F(RegistryRecordsTest, FindByDisplayNameDerivesIconAndLocation) {
  const struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> values;
    InstalledProgram want;
  } cases[] = {
      {"icon with index, no location",
       {{"DisplayIcon", " C:\\Apps\\Probe\\probe.exe ,0"}, {"DisplayVersion", "2.0"}},
       {"C:\\Apps\\Probe", "2.0", "C:\\Apps\\Probe\\probe.exe"}},
      {"icon without comma is taken whole",
       {{"DisplayIcon", "C:\\Apps\\Probe\\probe.ico"}},
       {"C:\\Apps\\Probe", "", "C:\\Apps\\Probe\\probe.ico"}},
      {"cut at the last comma only",
       {{"DisplayIcon", "C:\\A,B\\probe.exe,1"}},
       {"C:\\A,B", "", "C:\\A,B\\probe.exe"}},
      {"stated location wins over the icon's directory",
       {{"DisplayIcon", "C:\\Elsewhere\\probe.exe,0"}, {"InstallLocation", "C:\\Probe"}},
       {"C:\\Probe", "", "C:\\Elsewhere\\probe.exe"}},
      {"nothing but the name", {}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    writeEntry(HKEY_CURRENT_USER, kUninstallKeyRoot, "Derive", {{"DisplayName", "Halvex Derive Probe"}});
    auto key = Key::Open(HKEY_CURRENT_USER, std::string(kUninstallKeyRoot) + "\\" + kTestEntryPrefix + "Derive",
                         KEY_SET_VALUE);
    ASSERT_TRUE(key);
    for (const auto& [name, value] : c.values) ASSERT_TRUE(key->WriteString(name, value));
    EXPECT_EQ(FindByDisplayName("Halvex Derive Probe"), c.want);
  }
}

TEST_F(RegistryRecordsTest, ManagerLookup) {
  EXPECT_EQ(DetectManagerInstall(), InstalledProgram{});
  EXPECT_EQ(FindManagerUninstallString(), "");

  writeEntry(HKEY_CURRENT_USER, kUninstallKeyRoot, "Managers", {{"DisplayName", "Halvex Managers"},
                                                                {"UninstallString", "wrong.exe"}});
  EXPECT_EQ(FindManagerUninstallString(), "") << "a longer name is another product";

  writeEntry(HKEY_CURRENT_USER, kUninstallKeyRoot, "Manager",
             {{"DisplayName", "HALVEX MANAGER 4.1.0"},
              {"DisplayVersion", "4.1.0"},
              {"DisplayIcon", "C:\\Users\\me\\AppData\\Local\\Programs\\halvex-manager\\Halvex Manager.exe,0"},
              {"UninstallString", "\"C:\\Users\\me\\AppData\\Local\\Programs\\halvex-manager\\Uninstall Halvex Manager.exe\" /currentuser"}});
  EXPECT_EQ(DetectManagerInstall(),
            (InstalledProgram{"C:\\Users\\me\\AppData\\Local\\Programs\\halvex-manager", "4.1.0",
                              "C:\\Users\\me\\AppData\\Local\\Programs\\halvex-manager\\Halvex Manager.exe"}));
  EXPECT_EQ(FindManagerUninstallString(),
            "\"C:\\Users\\me\\AppData\\Local\\Programs\\halvex-manager\\Uninstall Halvex Manager.exe\" /currentuser");

  clear();
  writeEntry(HKEY_LOCAL_MACHINE, kWow64UninstallKeyRoot, "Manager", {{"DisplayName", "Halvex Manager"}});
  EXPECT_EQ(FindManagerUninstallString(), "") << "a match without the value reads as empty";
}

// --- Endpoints ---

class EndpointsTest : public RegistryRecordsTest {
 protected:
  static void setOverride(HKEY root, EndpointId id, std::string_view value) {
    auto key = Key::Create(root, kEndpointsKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteString(EndpointValueName(id), value));
  }
};

TEST_F(EndpointsTest, BuiltInValuesWithoutOverride) {
  const struct {
    EndpointId id;
    const char* name;
  } ids[] = {
      {EndpointId::ProductSite, "ProductSite"},
      {EndpointId::ReleaseAPI, "ReleaseAPI"},
      {EndpointId::ReleaseAPIRussia, "ReleaseAPIRussia"},
      {EndpointId::DownloadBase, "DownloadBase"},
      {EndpointId::DownloadBaseRussia, "DownloadBaseRussia"},
      {EndpointId::WebView2Bootstrapper, "WebView2Bootstrapper"},
  };
  for (const auto& c : ids) {
    EXPECT_EQ(EndpointValueName(c.id), c.name);
    EXPECT_EQ(Endpoint(c.id), EndpointDefault(c.id)) << c.name;
    EXPECT_TRUE(EndpointDefault(c.id).starts_with("https://")) << c.name;
  }
  EXPECT_TRUE(EndpointDefault(EndpointId::ReleaseAPI).ends_with("/v1/zelvo/windows/x64"));
  EXPECT_TRUE(EndpointDefault(EndpointId::ReleaseAPIRussia).ends_with("/v1/zelvo/windows/x64"));
  EXPECT_TRUE(EndpointDefault(EndpointId::DownloadBase).ends_with("/"));
  EXPECT_TRUE(EndpointDefault(EndpointId::DownloadBaseRussia).ends_with("/"));
}

TEST_F(EndpointsTest, MachineOverrideIsHonouredAndReadAfresh) {
  setOverride(HKEY_LOCAL_MACHINE, EndpointId::DownloadBase, "http://127.0.0.1:8123/mirror/");
  EXPECT_EQ(Endpoint(EndpointId::DownloadBase), "http://127.0.0.1:8123/mirror/");
  EXPECT_EQ(Endpoint(EndpointId::DownloadBaseRussia), EndpointDefault(EndpointId::DownloadBaseRussia));
  setOverride(HKEY_LOCAL_MACHINE, EndpointId::DownloadBase, "HTTPS://mirror.test/x/");
  EXPECT_EQ(Endpoint(EndpointId::DownloadBase), "HTTPS://mirror.test/x/");

  // The product site override reaches the uninstall entries.
  setOverride(HKEY_LOCAL_MACHINE, EndpointId::ProductSite, "https://example.test/halvex");
  ASSERT_TRUE(WriteToolboxUninstallKey("C:\\T\\HalvexToolbox.exe", "1.0.9", false));
  EXPECT_EQ(readText(HKEY_CURRENT_USER, kToolboxUninstallKey, "HelpLink"), "https://example.test/halvex/docs");
  EXPECT_EQ(readText(HKEY_CURRENT_USER, kToolboxUninstallKey, "URLInfoAbout"), "https://example.test/halvex");
}

TEST_F(EndpointsTest, UserOverrideIsIgnored) {
  setOverride(HKEY_CURRENT_USER, EndpointId::ReleaseAPI, "http://127.0.0.1:9/v1/zelvo/windows/x64");
  setOverride(HKEY_CURRENT_USER, EndpointId::WebView2Bootstrapper, "http://127.0.0.1:9/evil.exe");
  EXPECT_EQ(Endpoint(EndpointId::ReleaseAPI), EndpointDefault(EndpointId::ReleaseAPI));
  EXPECT_EQ(Endpoint(EndpointId::WebView2Bootstrapper), EndpointDefault(EndpointId::WebView2Bootstrapper));
}

TEST_F(EndpointsTest, InvalidOverrideIsIgnored) {
  const struct {
    EndpointId id;
    const char* value;
  } cases[] = {
      {EndpointId::ReleaseAPI, "api.example.test/v1"},
      {EndpointId::ReleaseAPI, "ftp://api.example.test/v1"},
      {EndpointId::ReleaseAPI, "file:///C:/x.json"},
      {EndpointId::ReleaseAPI, "https://"},
      {EndpointId::ReleaseAPI, "https://:443/x"},
      {EndpointId::ReleaseAPI, "https://user@evil.test/x"},
      {EndpointId::ReleaseAPI, "https://api.example.test/v1 x"},
      {EndpointId::ReleaseAPI, " https://api.example.test/v1"},
      {EndpointId::ReleaseAPI, ""},
      {EndpointId::DownloadBase, "https://cdn.example.test/files"},  // a base must end in "/"
  };
  for (const auto& c : cases) {
    setOverride(HKEY_LOCAL_MACHINE, c.id, c.value);
    EXPECT_EQ(Endpoint(c.id), EndpointDefault(c.id)) << c.value;
  }
  // A DWORD where text belongs is no override either.
  auto key = Key::Create(HKEY_LOCAL_MACHINE, kEndpointsKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->WriteDword("ProductSite", 1));
  EXPECT_EQ(Endpoint(EndpointId::ProductSite), EndpointDefault(EndpointId::ProductSite));
}

TEST_F(EndpointsTest, PlainHttpOnlyForLoopbackMirrors) {
  const struct {
    const char* value;
    bool used;
  } cases[] = {
      {"http://127.0.0.1:8123/v1", true},
      {"http://127.8.9.10/v1", true},
      {"http://localhost:8123/v1", true},
      {"HTTP://LocalHost/v1", true},
      {"http://[::1]:8123/v1", true},
      {"https://mirror.example.test/v1", true},
      {"http://mirror.example.test/v1", false},
      {"http://192.168.1.20:8080/v1", false},
      {"http://10.0.0.1/v1", false},
      {"http://127.0.0.1.evil.test/v1", false},
      {"http://localhost.evil.test/v1", false},
      {"http://128.0.0.1/v1", false},
      {"http://127.0.0.256/v1", false},
      {"http://[::2]/v1", false},
  };
  for (const auto& c : cases) {
    setOverride(HKEY_LOCAL_MACHINE, EndpointId::ReleaseAPI, c.value);
    EXPECT_EQ(Endpoint(EndpointId::ReleaseAPI), c.used ? std::string(c.value) : std::string(EndpointDefault(EndpointId::ReleaseAPI)))
        << c.value;
  }
}

TEST_F(EndpointsTest, RejectedOverrideIsLoggedWithoutUserInformation) {
  auto sub = logging::Init().LogRing().Subscribe();
  for (const char* value : {"https://admin:s3cret@mirror.example.test/v1", "http://admin:s3cret@10.0.0.1/v1",
                            "https://admin:pa/s3cret@mirror.example.test/v1", "admin:s3cret@mirror/v1"}) {
    setOverride(HKEY_LOCAL_MACHINE, EndpointId::ReleaseAPI, value);
    EXPECT_EQ(Endpoint(EndpointId::ReleaseAPI), EndpointDefault(EndpointId::ReleaseAPI)) << value;
  }
  int warnings = 0;
  while (auto e = sub.Queue->TryPop()) {
    if (e->Message != "endpoint override ignored") continue;
    ++warnings;
    EXPECT_EQ(e->Attrs["value"].find("s3cret"), std::string::npos) << e->Attrs["value"];
    EXPECT_EQ(e->Attrs["value"].find("admin"), std::string::npos) << e->Attrs["value"];
  }
  sub.Unsubscribe();
  EXPECT_EQ(warnings, 4);
  EXPECT_EQ(withoutUserInfo("https://u:p@host:8443/a?x=1@2"), "https://host:8443/a?x=1@2");
  EXPECT_EQ(withoutUserInfo("https://host/a"), "https://host/a");
}

TEST(IsAbsoluteHttpUrl, Cases) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://halvex.io", true},
      {"http://127.0.0.1:8080/", true},
      {"http://[::1]:8080/x", true},
      {"Https://Host/Path?q=1", true},
      {"https://host#frag", true},
      {"https://", false},
      {"https:///path", false},
      {"https://[]/", false},
      {"https://[::1", false},
      {"//host/path", false},
      {"C:\\mirror\\", false},
      {"https://host/\tx", false},
      {"https://host:8443/x", true},
      {"https://[::1]:443/", true},
      {"https://host:/x", false},
      {"https://host:abc/x", false},
      {"https://[::1]x/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAbsoluteHttpUrl(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace halvex::installer
