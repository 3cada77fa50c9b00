#include "support/webview2_stand_in.h"

#include <windows.h>

#include <sstream>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/webview2_runtime.h"
#include "support/test_env.h"

namespace halvex::test {

namespace {

constexpr std::string_view kVersion = "1.0.0.0";
constexpr std::string_view kRuntimeKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::string location() {
  wchar_t tmp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, tmp);
  return platform::PathJoin(platform::ToUtf8Lossy(tmp), "halvex-standin-webview2");
}

template <class Fn>
Fn standInExport(const char* name) {
  HMODULE m = GetModuleHandleW(platform::ToUtf16Lossy(StandInWebView2::ClientDllPath()).c_str());
  return m ? reinterpret_cast<Fn>(GetProcAddress(m, name)) : nullptr;
}

}  // namespace

std::string StandInWebView2::ClientDllPath() {
  return platform::PathJoin(platform::PathJoin(location(), kVersion), "EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

StandInWebView2::StandInWebView2() {
  RemoveWebView2Registrations();
  const std::string dll = ClientDllPath();
  if (!platform::FileExists(dll)) {
    (void)platform::CreateDirectories(platform::PathDir(dll));
    CopyFileOrFail(FixturePath("stand_in_webview2.dll"), dll);
  }
  auto key = platform::registry::Key::Create(HKEY_LOCAL_MACHINE, kRuntimeKey);
  if (key) {
    (void)key->WriteString("pv", kVersion);
    (void)key->WriteString("location", location());
  }
  Clear();
}

StandInWebView2::~StandInWebView2() { RemoveWebView2Registrations(); }

std::vector<std::string> StandInWebView2::Journal() {
  auto journal = standInExport<int (*)(wchar_t*, int)>("StandInJournal");
  if (!journal) return {};
  std::wstring buf(static_cast<std::size_t>(journal(nullptr, 0)) + 1, L'\0');
  const int n = journal(buf.data(), static_cast<int>(buf.size()));
  buf.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));
  std::vector<std::string> lines;
  std::istringstream in(platform::ToUtf8Lossy(buf));
  for (std::string line; std::getline(in, line, '\x1e');) lines.push_back(line);
  return lines;
}

void StandInWebView2::Clear() {
  if (auto clear = standInExport<void (*)()>("StandInClearJournal")) clear();
}

bool StandInWebView2::PostWebMessage(const std::string& source, const std::string& text) {
  auto post = standInExport<BOOL (*)(const wchar_t*, const wchar_t*)>("StandInPostWebMessage");
  return post && post(platform::ToUtf16Lossy(source).c_str(), platform::ToUtf16Lossy(text).c_str());
}

void RemoveWebView2Registrations() {
  for (const auto& k : platform::wv2::RuntimeRegistrationKeys()) (void)platform::registry::DeleteTree(k.hive, k.path);
}

}  // namespace halvex::test
