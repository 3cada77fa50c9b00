// The small desktop helpers against Wine: process liveness, elevation, directory access
// rights, the program icon.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include "platform/acl.h"
#include "platform/embedded.h"
#include "platform/icon.h"
#include "platform/process_info.h"
#include "platform/utf.h"
#include "process/spawn.h"
#include "support/test_env.h"

namespace halvex::platform {
namespace {

TEST(ProcessExists, TellsRunningFromEndedProcesses) {
  EXPECT_TRUE(ProcessExists(GetCurrentProcessId()));
  for (std::int64_t id : {0LL, -1LL, -4LL, static_cast<long long>(INT64_MIN), 1LL << 40}) {
    EXPECT_FALSE(ProcessExists(id)) << id;
  }

  test::Spawned sleeper = test::SpawnDetached(test::FixturePath("sleeper.exe"));
  ASSERT_TRUE(sleeper.process);
  EXPECT_TRUE(ProcessExists(sleeper.pid));
  TerminateProcess(sleeper.process.get(), 0);
  ASSERT_TRUE(sleeper.exitedWithin(5000));
  // The id may only be reused once no handle refers to the ended process; ours still does.
  EXPECT_FALSE(ProcessExists(sleeper.pid));
}

TEST(IsElevated, TrueUnderWine) {
  // Wine gives every process a full administrator token.
  EXPECT_TRUE(IsElevated());
}

// The Everyone entry of a directory's access list, if any.
std::optional<ACCESS_ALLOWED_ACE> everyoneEntry(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wpath = platform::ToUtf16Lossy(path);
  if (GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  platform::UniqueLocal owner(sd);
  BYTE world[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof world;
  CreateWellKnownSid(WinWorldSid, nullptr, world, &size);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if (EqualSid(&allowed->SidStart, world)) return *allowed;
  }
  return std::nullopt;
}

TEST(SetDirACLEveryone, CreatesTheWholePathAndGrantsEveryoneReadAndExecute) {
  test::TempDir root("halvex-acl");
  const std::string dir = root.file("a\\b\\Halvex Agent");
  EXPECT_FALSE(everyoneEntry(dir));

  auto st = SetDirACLEveryone(dir);
  ASSERT_TRUE(st) << st.error().Message();
  auto entry = everyoneEntry(dir);
  ASSERT_TRUE(entry) << "no Everyone entry on " << dir;
  const ACCESS_MASK generic = GENERIC_READ | GENERIC_EXECUTE;
  const ACCESS_MASK mapped = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
  EXPECT_TRUE((entry->Mask & generic) == generic || (entry->Mask & mapped) == mapped) << std::hex << entry->Mask;
  EXPECT_EQ(entry->Mask & (GENERIC_WRITE | FILE_WRITE_DATA | DELETE), 0u) << std::hex << entry->Mask;
  EXPECT_EQ(entry->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
            OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);

  // A second run on the existing directory succeeds as well.
  EXPECT_TRUE(SetDirACLEveryone(dir));
}

TEST(SetDirACLEveryone, PathBlockedByAFileIsAnError) {
  test::TempDir root("halvex-acl-file");
  test::WriteTextFile(root.file("file"), "x");
  auto st = SetDirACLEveryone(root.file("file\\sub"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("mkdir"), std::string::npos) << st.error().Message();
}

std::pair<int, int> iconSize(HICON icon) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return {0, 0};
  BITMAP bm{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  const int height = info.hbmColor ? bm.bmHeight : bm.bmHeight / 2;
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return {bm.bmWidth, height};
}


TEST(ProgramIcon, EmbeddedIcoOfTheToolboxMakesIconsOfEverySize) {
  platform::UniqueModule exe(LoadLibraryExW(platform::ToUtf16Lossy(test::ToolboxExePath()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(exe) << GetLastError();
  auto ico = EmbeddedFileIn(exe.get(), "toolbox.ico");
  ASSERT_TRUE(ico) << "TOOLBOX_ICO is missing from the executable";

  // The real file: 256, 128, 64, 48, 32, 16.
  EXPECT_EQ(chooseIconEntry(*ico, 32, 32), 4u);
  EXPECT_EQ(chooseIconEntry(*ico, 20, 20), 4u);
  EXPECT_EQ(chooseIconEntry(*ico, 300, 300), 0u);

  for (int size : {16, 20, 32, 48, 256}) {
    HICON icon = iconFromIcoData(*ico, size, size);
    ASSERT_NE(icon, nullptr) << size;
    EXPECT_EQ(iconSize(icon), std::make_pair(size, size));
    DestroyIcon(icon);
  }
}

TEST(ProgramIcon, WithoutEmbeddedDataFallsBackToResourcesAndTheSystemIcon) {
  // Test executables carry neither TOOLBOX_ICO nor icon resource 1.
  EXPECT_FALSE(EmbeddedFile("toolbox.ico"));
  EXPECT_EQ(loadIconFromEmbed(32, 32), nullptr);
  EXPECT_EQ(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1)), nullptr);

  HICON system = LoadIconW(nullptr, IDI_APPLICATION);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(loadIconFromResourceDefault(GetModuleHandleW(nullptr)), system);
  EXPECT_EQ(loadIconFromResource(32, 32), system);

  HICON icon = LoadIconHandle(32, 32);
  EXPECT_EQ(icon, system);
  EXPECT_EQ(LoadIconHandle(32, 32), icon) << "one icon per size for the life of the process";
}

TEST(ProgramIcon, ResourceOneOfAModuleComesFirst) {
  platform::UniqueModule exe(LoadLibraryExW(platform::ToUtf16Lossy(test::ToolboxExePath()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(exe);
  HICON icon = loadIconFromResourceDefault(exe.get());
  ASSERT_NE(icon, nullptr);
  EXPECT_NE(icon, LoadIconW(nullptr, IDI_APPLICATION));
}

TEST(SystemIconSize, DefaultsStandInForZeroMetrics) {
  const auto [w, h] = systemIconSize(SM_CXSMICON, SM_CYSMICON, 16, 16);
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0);
  // A metric index the system does not know reads as 0.
  EXPECT_EQ(systemIconSize(-12345, -12345, 24, 40), std::make_pair(24, 40));
}

}  // namespace
}  // namespace halvex::platform
