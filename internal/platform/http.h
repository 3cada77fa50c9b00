// HTTPS client over WinHTTP: GET with headers, cancellation through a Context, per-request
// time limits, streaming body reads with the declared content length, and body size caps.
//
//   auto client = http::Client::Create({.userAgent = "HalvexToolbox/1.0"});
//   auto resp = client->Get(ctx, url, {.headers = {{"Cache-Control", "no-cache"}}});
//   if (!resp) ...                       // transport failure (or the context ended)
//   resp->StatusCode(), resp->StatusText()  // 200, "200 OK"
//   auto body = resp->ReadAll(64 * 1024);   // at most that many bytes
//
// Requests to the maker's services use the system's proxy settings; certificate checks are on
// unless a request explicitly turns them off (only the Agent's loopback readiness probe does).
//
// Only the context (and RequestOptions::timeout) limits a request: WinHTTP's own send, receive
// and reply limits are off, so a long download may pause. Each request has a thread of its own
// that makes the WinHTTP calls and reads the body ahead; when the context ends, Get and Read
// return its error at once, even while that thread is still blocked in a call (closing a handle
// does not interrupt a blocked read everywhere): the thread starts nothing more, finishes that
// call on its own and then closes the handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "platform/error.h"

namespace halvex::platform::http {

namespace detail {
struct RequestState;
struct SessionState;
}  // namespace detail

struct ClientOptions {
  std::string userAgent;
  // The system's proxy configuration (what the browser uses); off for loopback probes.
  bool useSystemProxy = true;
};

struct RequestOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  // Limit for the whole request, body included; zero means only the context limits it.
  std::chrono::milliseconds timeout{0};
  // Accept any server certificate. For the Agent's self-signed loopback endpoint only.
  bool skipCertificateChecks = false;
};

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int StatusCode() const { return status_; }
  // Code and reason phrase: "200 OK", "404 Not Found".
  const std::string& StatusText() const { return statusText_; }
  // The declared Content-Length, if the server sent one.
  std::optional<std::int64_t> ContentLength() const { return contentLength_; }
  std::string Header(std::string_view name) const;

  // Reads the next bytes of the body; 0 means the body has ended. Fails when the transfer
  // breaks or the request's context ends.
  Result<size_t> Read(std::span<char> buffer);
  // Reads the body up to `cap` bytes; whatever follows is left unread.
  Result<std::string> ReadAll(size_t cap);
  // Releases the connection now (the destructor does it too).
  void Close();

 private:
  friend class Client;
  Response() = default;
  std::unique_ptr<detail::RequestState> req_;
  int status_ = 0;
  std::string statusText_;
  std::optional<std::int64_t> contentLength_;
};

class Client {
 public:
  static Result<Client> Create(ClientOptions options);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends a GET and returns once the response headers have arrived. The request stays bound
  // to `ctx` (and to the timeout) while the body is read.
  Result<Response> Get(const Context& ctx, std::string_view url, const RequestOptions& options = {}) const;

 private:
  explicit Client(std::shared_ptr<detail::SessionState> s) : session_(std::move(s)) {}
  std::shared_ptr<detail::SessionState> session_;
};

}  // namespace halvex::platform::http
