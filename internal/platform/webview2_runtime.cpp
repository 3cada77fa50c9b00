#include "platform/webview2_runtime.h"

#include <shlobj.h>

#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/utf.h"

namespace halvex::platform::wv2 {

namespace {

constexpr std::string_view kNativeKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr std::string_view kWow64Key =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr std::string_view kEvergreenSubfolder = "Microsoft\\EdgeWebView\\Application";
constexpr std::string_view kClientDllSubpath = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::string path;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw)) && raw) path = ToUtf8Lossy(raw);
  CoTaskMemFree(raw);
  return path;
}

bool usableVersion(std::string_view pv) { return !pv.empty() && pv != "0.0.0.0"; }

}  // namespace

const std::array<RegistrationKey, 4>& RuntimeRegistrationKeys() {
  static const std::array<RegistrationKey, 4> keys = {{
      {HKEY_LOCAL_MACHINE, kNativeKey},
      {HKEY_CURRENT_USER, kNativeKey},
      {HKEY_LOCAL_MACHINE, kWow64Key},
      {HKEY_CURRENT_USER, kWow64Key},
  }};
  return keys;
}

bool RuntimeKeyPresent() {
  for (const RegistrationKey& k : RuntimeRegistrationKeys()) {
    if (registry::Key::Open(k.hive, k.path, KEY_QUERY_VALUE)) return true;
  }
  return false;
}

std::string runtimeFolderFor(HKEY hive, std::string_view location, std::string_view version,
                             std::string_view programFilesX86, std::string_view localAppData) {
  if (!location.empty()) return PathJoin(location, version);
  const std::string_view base = hive == HKEY_LOCAL_MACHINE ? programFilesX86 : localAppData;
  return PathJoin(PathJoin(base, kEvergreenSubfolder), version);
}

Result<InstalledRuntime> FindInstalledRuntime() {
  bool registered = false;
  std::string missing;  // the first client DLL that was registered but not found
  for (const RegistrationKey& k : RuntimeRegistrationKeys()) {
    auto key = registry::Key::Open(k.hive, k.path, KEY_QUERY_VALUE);
    if (!key) continue;
    registered = true;
    auto pv = key->ReadString("pv");
    if (!pv || !usableVersion(*pv)) continue;
    const std::string location = key->ReadString("location").value_or("");
    InstalledRuntime rt;
    rt.version = *pv;
    rt.folder = runtimeFolderFor(k.hive, location, rt.version, knownFolder(FOLDERID_ProgramFilesX86),
                                 knownFolder(FOLDERID_LocalAppData));
    rt.clientDll = PathJoin(rt.folder, kClientDllSubpath);
    if (FileExists(rt.clientDll)) return rt;
    if (missing.empty()) missing = rt.clientDll;
  }
  if (!missing.empty()) return Failf("WebView2 runtime client missing: {}", missing);
  if (registered) return Fail("WebView2 runtime registered without a version", Error::Kind::NotFound);
  return Fail("WebView2 runtime not installed", Error::Kind::NotFound);
}

Result<CreateEnvironmentInternalFn> LoadRuntimeClient(const InstalledRuntime& runtime) {
  auto path = ToUtf16(runtime.clientDll);
  if (!path) return std::unexpected(path.error());
  // An absolute path with LOAD_WITH_ALTERED_SEARCH_PATH: the DLL's own imports are looked up in
  // its folder first, never in ours.
  HMODULE module = LoadLibraryExW(path->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return FailWin32("load WebView2 runtime client");
  auto fn = reinterpret_cast<CreateEnvironmentInternalFn>(GetProcAddress(module, kCreateEnvironmentExport));
  if (!fn) {
    auto err = Error::LastWin32("find WebView2 environment entry point");
    FreeLibrary(module);
    return std::unexpected(err);
  }
  return fn;  // the module stays loaded for the life of the process
}

}  // namespace halvex::platform::wv2
