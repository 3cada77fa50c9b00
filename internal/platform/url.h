// Absolute http(s) addresses, split the way WinHTTP reads them. An address that is not one
// is the caller's input, not a transport failure: its error has Kind::MalformedAddress, so
// callers tell "bad address" from "network failed" without guessing from a missing code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace halvex::platform::http {

struct Address {
  bool https = false;
  std::wstring host;
  std::uint16_t port = 0;
  std::wstring pathAndQuery;  // "/" when the address has no path
};

// "parse url <url>: not an absolute http(s) address" or "unsupported url scheme: <url>", both
// of Kind::MalformedAddress.
Result<Address> ParseAddress(std::string_view url);

}  // namespace halvex::platform::http
