// Reads back what the build put into HalvexToolbox.exe, and ExeProductVersion's fallbacks.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "installer/version.h"
#include "platform/handles.h"
#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex {
namespace {


TEST(ExeProductVersion, Fixtures) {
  EXPECT_EQ(installer::ExeProductVersion(test::FixturePath("version_string.exe")), "2.4.1");
  EXPECT_EQ(installer::ExeProductVersion(test::FixturePath("version_fixed.exe")), "1.2.3")
      << "only the 040904B0 table counts; then major.minor.build of the fixed product version";
  EXPECT_EQ(installer::ExeProductVersion(test::FixturePath("version_none.exe")), "");
  EXPECT_EQ(installer::ExeProductVersion(test::FixturePath("no-such-file.exe")), "");
}

TEST(ToolboxExe, CarriesVersionManifestAndIcon) {
  const std::string exe = test::ToolboxExePath();
  EXPECT_EQ(installer::ExeProductVersion(exe), "1.0.9");

  platform::UniqueModule module(LoadLibraryExW(platform::ToUtf16Lossy(exe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(module) << GetLastError();

  // The string table holds the texts exactly.
  const std::wstring wexe = platform::ToUtf16Lossy(exe);
  std::vector<BYTE> block(GetFileVersionInfoSizeW(wexe.c_str(), nullptr));
  ASSERT_FALSE(block.empty());
  ASSERT_TRUE(GetFileVersionInfoW(wexe.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));
  auto query = [&](const wchar_t* name) {
    void* p = nullptr;
    UINT n = 0;
    if (!VerQueryValueW(block.data(), name, &p, &n) || !p) return std::string();
    return platform::ToUtf8Lossy(static_cast<const wchar_t*>(p));
  };
  EXPECT_EQ(query(L"\\StringFileInfo\\040904B0\\ProductVersion"), "1.0.9");
  EXPECT_EQ(query(L"\\StringFileInfo\\040904B0\\FileVersion"), "1.0.9.0");
  void* fixed = nullptr;
  UINT fixedLen = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &fixed, &fixedLen));
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  EXPECT_EQ(info->dwFileVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(info->dwFileVersionLS, MAKELONG(0, 9));
  EXPECT_EQ(info->dwProductVersionMS, MAKELONG(0, 1));

  // Manifest: resource type 24, id 1.
  HRSRC manifest = FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(manifest, nullptr);
  const char* text = static_cast<const char*>(LockResource(LoadResource(module.get(), manifest)));
  const std::string xml(text, SizeofResource(module.get(), manifest));
  EXPECT_NE(xml.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(xml.find("PerMonitorV2, PerMonitor"), std::string::npos);
  EXPECT_NE(xml.find("{1f676c76-80e1-4239-95bb-83d0f6d0da78}"), std::string::npos) << "Windows 8.1";
  EXPECT_NE(xml.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos) << "Windows 10 and 11";

  // Icon group 1 with six square 32-bit images, and the embedded ICO data.
  HRSRC group = FindResourceW(module.get(), MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  const BYTE* dir = static_cast<const BYTE*>(LockResource(LoadResource(module.get(), group)));
  ASSERT_NE(dir, nullptr);
  WORD count = 0;
  std::memcpy(&count, dir + 4, 2);
  EXPECT_EQ(count, 6);
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    const BYTE* e = dir + 6 + 14 * i;  // GRPICONDIRENTRY
    WORD bpp = 0;
    std::memcpy(&bpp, e + 6, 2);
    EXPECT_EQ(e[0], e[1]) << "square";
    EXPECT_EQ(bpp, 32);
    sizes.push_back(e[0] == 0 ? 256 : e[0]);
  }
  EXPECT_EQ(sizes, (std::vector<int>{256, 128, 64, 48, 32, 16}));

  HRSRC ico = FindResourceW(module.get(), L"TOOLBOX_ICO", RT_RCDATA);
  ASSERT_NE(ico, nullptr);
  const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(module.get(), ico)));
  const DWORD icoSize = SizeofResource(module.get(), ico);
  ASSERT_GT(icoSize, 6u + 16u * 6u);
  // The 256-pixel image is stored PNG-compressed.
  DWORD offset = 0;
  std::memcpy(&offset, data + 6 + 12, 4);
  ASSERT_LT(offset + 8, icoSize);
  EXPECT_EQ(std::memcmp(data + offset, "\x89PNG", 4), 0);
}

}  // namespace
}  // namespace halvex
