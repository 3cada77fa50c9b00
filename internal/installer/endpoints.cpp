#include "installer/endpoints.h"

#include <windows.h>

#include "logging/log.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace halvex::installer {

namespace {

struct EndpointSetting {
  EndpointId id;
  std::string_view valueName;
  std::string_view builtIn;
  bool isBase;  // file keys are appended directly, so it must end in "/"
};

constexpr EndpointSetting kSettings[] = {
    {EndpointId::ProductSite, "ProductSite", "https://halvex.io", false},
    {EndpointId::ReleaseAPI, "ReleaseAPI", "https://api.halvex.io/v1/zelvo/windows/x64", false},
    {EndpointId::ReleaseAPIRussia, "ReleaseAPIRussia", "https://api.halvex.ru/v1/zelvo/windows/x64", false},
    {EndpointId::DownloadBase, "DownloadBase", "https://cdn.halvex.io/", true},
    {EndpointId::DownloadBaseRussia, "DownloadBaseRussia", "https://gw.halvex.ru/", true},
    {EndpointId::WebView2Bootstrapper, "WebView2Bootstrapper", "https://go.microsoft.com/fwlink/p/?LinkId=2124703",
     false},
};

const EndpointSetting& settingOf(EndpointId id) {
  for (const auto& s : kSettings) {
    if (s.id == id) return s;
  }
  return kSettings[0];  // unreachable: every id has a row
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && platform::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The authority of an absolute http(s) address ("user@host:port"); empty for anything else.
std::string_view authorityOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool isDottedLoopback(std::string_view host) {
  int parts = 0;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return platform::EqualFold(host, "localhost") || host == "::1" || host == "0:0:0:0:0:0:0:1" ||
         isDottedLoopback(host);
}

bool isAcceptableOverride(std::string_view url) {
  if (!isAbsoluteHttpUrl(url)) return false;
  if (startsWithFold(url, "https://")) return true;
  // Plain HTTP can be read and changed by anyone on the path, and what comes from these
  // addresses ends up running as SYSTEM: only a mirror on this machine may use it.
  std::string_view host = authorityOf(url);
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return isLoopbackHost(host);
}

std::string withoutUserInfo(std::string_view url) {
  // Generous on purpose: everything up to the last "@" before any query or fragment goes, so a
  // password holding a "/" (or a value without a scheme) cannot slip through either.
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = url.substr(0, url.find_first_of("?#", start)).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

bool isAbsoluteHttpUrl(std::string_view url) {
  std::string_view rest;
  if (startsWithFold(url, "https://")) {
    rest = url.substr(8);
  } else if (startsWithFold(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const size_t hostEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, hostEnd);
  // User information has no place in these addresses and would hide the real host.
  if (authority.find('@') != std::string_view::npos) return false;
  // The host is what precedes an optional ":port"; a bracketed IPv6 literal keeps its colons.
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
    authority = authority.substr(close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
    authority = authority.substr(colon);
  } else {
    authority = {};
  }
  // What follows the host is nothing or ":<port>".
  if (!authority.empty()) {
    const std::string_view port = authority.substr(1);
    if (authority.front() != ':' || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  return !host.empty();
}

std::string_view EndpointValueName(EndpointId id) { return settingOf(id).valueName; }
std::string_view EndpointDefault(EndpointId id) { return settingOf(id).builtIn; }

std::string Endpoint(EndpointId id) {
  const EndpointSetting& s = settingOf(id);
  auto key = platform::registry::Key::Open(HKEY_LOCAL_MACHINE, kEndpointsKey, KEY_QUERY_VALUE);
  if (!key) return std::string(s.builtIn);
  auto value = key->ReadString(s.valueName);
  if (!value || value->empty()) return std::string(s.builtIn);
  if (!isAcceptableOverride(*value) || (s.isBase && value->back() != '/')) {
    // A user name and password in the address stay out of the log.
    LogWarn("endpoint override ignored", {{"name", s.valueName}, {"value", withoutUserInfo(*value)}});
    return std::string(s.builtIn);
  }
  return *value;
}

std::string hostOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace halvex::installer
