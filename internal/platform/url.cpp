#include "platform/url.h"

#include <windows.h>
#include <winhttp.h>

#include "platform/system_dll.h"
#include "platform/utf.h"

namespace halvex::platform::http {

namespace {

const SystemFunction<decltype(&::WinHttpCrackUrl)> winHttpCrackUrl(L"winhttp.dll", "WinHttpCrackUrl");

std::unexpected<Error> malformed(std::string text) {
  return std::unexpected(Error(std::move(text), Error::Kind::MalformedAddress));
}

}  // namespace

Result<Address> ParseAddress(std::string_view url) {
  auto wurl = ToUtf16(url);
  if (!wurl) return malformed(fmt::format("parse url {}: {}", url, wurl.error().Message()));
  if (!winHttpCrackUrl) return Fail("winhttp.dll is not available");

  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!winHttpCrackUrl(wurl->c_str(), static_cast<DWORD>(wurl->size()), 0, &parts)) {
    return malformed(fmt::format("parse url {}: not an absolute http(s) address", url));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP) {
    return malformed(fmt::format("unsupported url scheme: {}", url));
  }
  // "https://" and "http:///path" name no host to connect to.
  if (parts.dwHostNameLength == 0) {
    return malformed(fmt::format("parse url {}: not an absolute http(s) address", url));
  }
  Address address;
  address.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  address.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  address.port = parts.nPort;
  address.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  address.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (address.pathAndQuery.empty()) address.pathAndQuery = L"/";
  return address;
}

}  // namespace halvex::platform::http
