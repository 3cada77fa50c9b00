// Finding and loading the installed Microsoft Edge WebView2 runtime, without Microsoft's loader
// library: the runtime registers itself with EdgeUpdate, and its client DLL, loaded by full
// path from the runtime's own folder, creates the environment.
//
//   Registration   <hive>\SOFTWARE[\WOW6432Node]\Microsoft\EdgeUpdate\Clients\{F3017226-…}
//                  "pv"        the installed version ("0.0.0.0" or empty once uninstalled)
//                  "location"  the folder holding one sub-folder per version
//   Runtime folder <location>\<pv>; without "location", the Evergreen default
//                  (Program Files (x86) for the machine hive, LocalAppData for the user hive)
//   Client DLL     <runtime folder>\EBWebView\x64\EmbeddedBrowserWebView.dll
//
// The same four keys, in the same order, decide whether the runtime counts as installed.
#pragma once

#include <windows.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/webview2_abi.h"

namespace halvex::platform::wv2 {

struct RegistrationKey {
  HKEY hive;
  std::string_view path;
};

// The four registration keys in detection order: the native key under HKLM then HKCU, then
// the WOW6432Node key under HKLM then HKCU.
const std::array<RegistrationKey, 4>& RuntimeRegistrationKeys();

// True when any of the four keys opens with query-value access (nothing inside is read).
bool RuntimeKeyPresent();

struct InstalledRuntime {
  std::string version;    // "pv"
  std::string folder;     // the version's folder
  std::string clientDll;  // full path of EmbeddedBrowserWebView.dll
};

// The runtime folder for a registration: "location" joined with the version, else the
// Evergreen default for the hive (`programFilesX86` or `localAppData`).
std::string runtimeFolderFor(HKEY hive, std::string_view location, std::string_view version,
                             std::string_view programFilesX86, std::string_view localAppData);

// The first registration, in detection order, with a usable version whose client DLL exists.
// NotFound when the runtime is not registered at all.
Result<InstalledRuntime> FindInstalledRuntime();

// Loads the client DLL by its full path (its own dependencies resolve from its folder) and
// returns its environment-creation export. The DLL stays loaded for the life of the process:
// objects it hands out may outlive any one window.
Result<CreateEnvironmentInternalFn> LoadRuntimeClient(const InstalledRuntime& runtime);

}  // namespace halvex::platform::wv2
