// WebView2 provisioning against the local mirror (stand-in bootstrappers, signed and not), the
// four detection keys, and the native splash under Xvfb.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "installer/endpoints.h"
#include "installer/webview2_setup.h"
#include "platform/registry.h"
#include "platform/setup_window.h"
#include "platform/utf.h"
#include "platform/webview2_runtime.h"
#include "support/mirror.h"
#include "support/screenshot.h"
#include "support/test_env.h"
#include "support/webview2_stand_in.h"

namespace halvex {
namespace {

using namespace std::chrono_literals;
namespace reg = platform::registry;

constexpr std::string_view kControlKey = "SOFTWARE\\HalvexTests\\WebView2Bootstrapper";

struct Report {
  int pct;
  std::string msg;
  bool operator==(const Report&) const = default;
};

// The mirror as the bootstrapper source, the stand-in's mode, and no runtime registered.
class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RemoveWebView2Registrations();
    (void)reg::DeleteTree(HKEY_LOCAL_MACHINE, kControlKey);
  }
  void TearDown() override {
    test::RemoveWebView2Registrations();
    (void)reg::DeleteTree(HKEY_LOCAL_MACHINE, kControlKey);
    if (auto k = reg::Key::Open(HKEY_LOCAL_MACHINE, installer::kEndpointsKey, KEY_SET_VALUE)) {
      (void)k->DeleteValue("WebView2Bootstrapper");
    }
  }
  void serve(std::string_view variant, std::string_view file, std::string_view mode) {
    auto endpoints = reg::Key::Create(HKEY_LOCAL_MACHINE, installer::kEndpointsKey);
    ASSERT_TRUE(endpoints);
    ASSERT_TRUE(endpoints->WriteString("WebView2Bootstrapper",
                                       test::MirrorEndpoints::Base("global", variant) + "webview2/" + std::string(file)));
    auto control = reg::Key::Create(HKEY_LOCAL_MACHINE, kControlKey);
    ASSERT_TRUE(control);
    ASSERT_TRUE(control->WriteString("Mode", mode));
  }
  std::string lastArgs() {
    auto k = reg::Key::Open(HKEY_LOCAL_MACHINE, kControlKey);
    return k ? k->ReadString("LastArgs").value_or("<none>") : "<none>";
  }
  Status ensure() {
    reports_.clear();
    return installer::EnsureWebView2([this](int pct, std::string_view msg) { reports_.push_back({pct, std::string(msg)}); });
  }
  // The "halvex-wv2-*" folders in the temp directory.
  static int tempFolders() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      if (e.is_directory() && e.path().filename().wstring().starts_with(L"halvex-wv2-")) ++n;
    }
    return n;
  }
  // Reports without the download steps, which are checked on their own.
  std::vector<Report> milestones() const {
    std::vector<Report> out;
    for (const auto& r : reports_) {
      if (!r.msg.starts_with("Downloading WebView2 bootstrapper… ")) out.push_back(r);
    }
    return out;
  }
  std::vector<Report> reports_;
};

const Report kNotFound{0, "WebView2 runtime not found — downloading bootstrapper…"};
const Report kInstalling{80, "Installing WebView2 runtime…"};
const Report kInstalled{100, "WebView2 runtime installed successfully"};

TEST_F(Provisioning, EachOfTheFourKeysCountsAsInstalled) {
  EXPECT_FALSE(installer::isWebView2Installed());
  for (const auto& k : platform::wv2::RuntimeRegistrationKeys()) {
    ASSERT_TRUE(reg::Key::Create(k.hive, k.path));  // an empty key is enough
    EXPECT_TRUE(installer::isWebView2Installed()) << k.path;
    ASSERT_TRUE(reg::DeleteTree(k.hive, k.path));
    EXPECT_FALSE(installer::isWebView2Installed());
  }
}

TEST_F(Provisioning, RuntimePresentReportsOnceAndDownloadsNothing) {
  ASSERT_TRUE(reg::Key::Create(HKEY_LOCAL_MACHINE, platform::wv2::RuntimeRegistrationKeys()[0].path));
  const int before = tempFolders();
  ASSERT_TRUE(ensure());
  EXPECT_EQ(reports_, (std::vector<Report>{{100, "WebView2 runtime already installed"}}));
  EXPECT_EQ(tempFolders(), before);
  EXPECT_EQ(lastArgs(), "<none>");
}

TEST_F(Provisioning, DownloadsChecksAndRunsTheBootstrapperWithProgress) {
  serve("ok", "MicrosoftEdgeWebview2Setup.exe", "register");
  const int before = tempFolders();
  auto st = ensure();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(milestones(), (std::vector<Report>{kNotFound, kInstalling, kInstalled}));
  // Download steps sit between the first report and "Installing…", rise to 60, and name the KB.
  ASSERT_GT(reports_.size(), 4u);
  int last = 0;
  for (std::size_t i = 1; i + 2 < reports_.size(); ++i) {
    EXPECT_GE(reports_[i].pct, last);
    last = reports_[i].pct;
    EXPECT_TRUE(reports_[i].msg.starts_with("Downloading WebView2 bootstrapper… ")) << reports_[i].msg;
    EXPECT_TRUE(reports_[i].msg.ends_with(" KB")) << reports_[i].msg;
  }
  EXPECT_EQ(last, 60);
  EXPECT_EQ(lastArgs(), "/silent /install");
  EXPECT_TRUE(installer::isWebView2Installed());
  EXPECT_EQ(tempFolders(), before);
}

TEST_F(Provisioning, WithoutADeclaredLengthThereAreNoDownloadReports) {
  serve("nolength", "MicrosoftEdgeWebview2Setup.exe", "register");
  ASSERT_TRUE(ensure());
  EXPECT_EQ(reports_, (std::vector<Report>{kNotFound, kInstalling, kInstalled}));
}

TEST_F(Provisioning, AFailingBootstrapperGivesItsExitStatusAndOutput) {
  serve("ok", "MicrosoftEdgeWebview2Setup.exe", "fail");
  const int before = tempFolders();
  auto st = ensure();
  ASSERT_FALSE(st);
  const std::string& text = st.error().Message();
  EXPECT_TRUE(text.starts_with("WebView2 setup failed: exit status 5\n")) << text;
  EXPECT_NE(text.find("bootstrapper: installation failed (0x80070005)"), std::string::npos) << text;
  EXPECT_NE(text.find("bootstrapper: giving up"), std::string::npos) << text;
  EXPECT_EQ(milestones(), (std::vector<Report>{kNotFound, kInstalling}));
  EXPECT_EQ(tempFolders(), before);
}

TEST_F(Provisioning, ABootstrapperThatInstallsNothingIsAFailure) {
  serve("ok", "MicrosoftEdgeWebview2Setup.exe", "noop");
  auto st = ensure();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "WebView2 runtime installation completed but runtime is still not detected");
}

TEST_F(Provisioning, AnUnsignedDownloadIsNeverStarted) {
  serve("ok", "unsigned.exe", "register");
  const int before = tempFolders();
  auto st = ensure();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "download WebView2 bootstrapper: WinVerifyTrust failed: 0x800B0100");
  EXPECT_EQ(lastArgs(), "<none>");
  EXPECT_FALSE(installer::isWebView2Installed());
  EXPECT_EQ(tempFolders(), before);
}

TEST_F(Provisioning, AnErrorPageIsSavedAndFailsTheSignatureCheck) {
  serve("status-404", "MicrosoftEdgeWebview2Setup.exe", "register");
  auto st = ensure();
  ASSERT_FALSE(st);
  // Not an executable at all: TRUST_E_SUBJECT_FORM_UNKNOWN.
  EXPECT_EQ(st.error().Message(), "download WebView2 bootstrapper: WinVerifyTrust failed: 0x800B0003");
  EXPECT_EQ(lastArgs(), "<none>");
}

TEST(BootstrapperProgress, BytesTimesSixtyOverLength) {
  EXPECT_EQ(installer::bootstrapperPercent(3'000'000, 10'000'000), 18);
  EXPECT_EQ(installer::bootstrapperPercent(10'000'000, 10'000'000), 60);
  EXPECT_EQ(installer::bootstrapperPercent(1, 61), 0);
  EXPECT_EQ(installer::bootstrapperPercent(3 * 1024 * 1024, 10 * 1024 * 1024), 18);
}

HWND childOfClass(HWND parent, const wchar_t* cls) { return FindWindowExW(parent, nullptr, cls, nullptr); }

TEST(SetupWindow, SplashAsSpecifiedAndItsStatusLine) {
  auto splash = platform::NewSetupWindow();
  HWND h = splash->hwnd();
  ASSERT_NE(h, nullptr);
  splash->SetMessage("Installing WebView2 runtime…");

  wchar_t cls[64] = {}, caption[64] = {};
  GetClassNameW(h, cls, 64);
  GetWindowTextW(h, caption, 64);
  EXPECT_STREQ(cls, L"TessorSetupWnd");
  EXPECT_STREQ(caption, L"Tessor Halvex Toolbox");
  RECT r{};
  GetWindowRect(h, &r);
  EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - 400) / 2);
  EXPECT_EQ(r.top, (GetSystemMetrics(SM_CYSCREEN) - 220) / 2);
  EXPECT_EQ(r.right - r.left, 400);
  EXPECT_EQ(r.bottom - r.top, 220);
  const LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
  EXPECT_EQ(style & (WS_POPUP | WS_VISIBLE), WS_POPUP | WS_VISIBLE);
  EXPECT_EQ(style & WS_CAPTION, 0);
  HWND bar = childOfClass(h, L"msctls_progress32");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(GetWindowLongPtrW(bar, GWL_STYLE) & 0x50000008, 0x50000008);
  RECT br{};
  GetWindowRect(bar, &br);
  EXPECT_EQ(br.left - r.left, 142);
  EXPECT_EQ(br.top - r.top, 185);
  EXPECT_EQ(br.right - br.left, 116);
  EXPECT_EQ(br.bottom - br.top, 4);

  // The text set right after the window appeared is shown without any further call.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (platform::SetupWindowMessage() != L"Installing WebView2 runtime…" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(platform::SetupWindowMessage(), L"Installing WebView2 runtime…");
  std::this_thread::sleep_for(300ms);  // let it repaint
  const test::Image shot = test::CaptureWindow(h);
  const std::string saved = test::SaveScreenshot(shot, "setup-window-splash.png");
  EXPECT_FALSE(saved.empty());
  ASSERT_EQ(shot.width, 400);
  EXPECT_EQ(shot.at(5, 5), 0x1A1D29u);  // RGB(26, 29, 41)
  // Both text lines put light pixels on the dark background.
  auto lightIn = [&](int top, int bottom) {
    for (int y = top; y < bottom; ++y) {
      for (int x = 20; x < 380; ++x) {
        if ((shot.at(x, y) & 0xFF) > 0x60) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(lightIn(72, 110));
  EXPECT_TRUE(lightIn(118, 155));

  splash->Close();
  splash->Close();  // only the first call acts
  const auto gone = std::chrono::steady_clock::now() + 5s;
  while (IsWindow(h) && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(IsWindow(h));
  splash->SetMessage("after the end");  // lost without effect
  splash.reset();
  splash = nullptr;
  platform::NewSetupWindow()->SetMessage("Setting up…");  // the process-wide text back to its start
}

}  // namespace
}  // namespace halvex
