// The product's built-in web addresses, in one place, and their machine-wide override.
//
// Each address has a built-in value. An administrator (or a test run against a local mirror)
// can replace any of them with a REG_SZ value under
//
//   HKEY_LOCAL_MACHINE\SOFTWARE\Tessor Software GmbH\HalvexToolbox\Endpoints
//
//   Value name              Address                                     Built-in value
//   ProductSite             product web site (uninstall entries' "URLInfoAbout";
//                           "HelpLink" is it followed by "/docs")       https://halvex.io
//   ReleaseAPI              Agent release metadata, region "global"     https://api.halvex.io/v1/zelvo/windows/x64
//   ReleaseAPIRussia        Agent release metadata, region "russia"     https://api.halvex.ru/v1/zelvo/windows/x64
//   DownloadBase            download network base, region "global"      https://cdn.halvex.io/
//   DownloadBaseRussia      regional gateway base, region "russia"      https://gw.halvex.ru/
//   WebView2Bootstrapper    Microsoft's Evergreen WebView2 bootstrapper https://go.microsoft.com/fwlink/p/?LinkId=2124703
//
// Rules for an override:
// - Only HKLM is read, never HKCU: only administrators can write there, so an unprivileged
//   process cannot redirect what an elevated Toolbox downloads and runs.
// - It is read afresh on every call; a change takes effect at the next request.
// - It must be an absolute https:// address (scheme in any letter case, a host, no user
//   information, no blanks or control characters), or an http:// address of a loopback host
//   (localhost, 127.x.x.x, [::1]): the Agent is checked only against the digest of the same
//   metadata reply, so plain HTTP across a network would let anyone on the path choose what
//   runs as SYSTEM. The two download bases must also end in "/", because file keys are
//   appended to them as they are. Anything else is ignored with a warning in the log (the
//   value without any user information) and the built-in value is used.
// - A missing or empty value means "no override".
#pragma once

#include <string>
#include <string_view>

namespace halvex::installer {

enum class EndpointId {
  ProductSite,
  ReleaseAPI,
  ReleaseAPIRussia,
  DownloadBase,
  DownloadBaseRussia,
  WebView2Bootstrapper,
};

inline constexpr std::string_view kEndpointsKey = "SOFTWARE\\Tessor Software GmbH\\HalvexToolbox\\Endpoints";

// The address in effect: the valid HKLM override, else the built-in value.
std::string Endpoint(EndpointId id);

// The registry value name of a setting ("ReleaseAPI", ...).
std::string_view EndpointValueName(EndpointId id);
// The built-in address of a setting.
std::string_view EndpointDefault(EndpointId id);

// True for an absolute http(s) address with a host and without blanks or control characters.
bool isAbsoluteHttpUrl(std::string_view url);
// An override that may be used: https, or http to a loopback host.
bool isAcceptableOverride(std::string_view url);
// "localhost", a 127.x.x.x address or ::1 (bracketed or not).
bool isLoopbackHost(std::string_view host);
// The address with any "user:password@" before the host removed.
std::string withoutUserInfo(std::string_view url);

// The host name of an absolute address, without user information and port ("cdn.halvex.io");
// empty when there is none.
std::string hostOf(std::string_view url);

}  // namespace halvex::installer
