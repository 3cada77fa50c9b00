// A minimal HTTP/1.1 server on the loopback interface, for serving the page to a local browser.
// It listens on 127.0.0.1 only, on a port the system picks, answers each request on a thread of
// its own and closes the connection after the response (no keep-alive), except for a response
// the handler streams (server-sent events), which lasts until the handler returns.
//
// Policy (who may ask for what) belongs to the handler; this layer only parses and bounds:
// request head at most 16 KiB, body at most Options::maxBody (Content-Length only, no chunked
// uploads), at most Options::maxConnections at once, idle reads time out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace halvex::platform::loopback {

struct Request {
  std::string method;  // "GET", "POST", …
  std::string target;  // origin-form: "/path?query"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // How many headers carry the name (case-insensitive).
  std::size_t HeaderCount(std::string_view name) const;
  // The first header's value, or empty.
  std::string Header(std::string_view name) const;
};

// One client connection, handed to the handler for the one response it gets.
class Connection {
 public:
  virtual ~Connection() = default;
  // A complete response: status line, the headers, Content-Length, "Connection: close", body.
  virtual Status Respond(int status, std::string_view contentType, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers = {}) = 0;
  // Starts a response without a length that stays open; Write sends more of it.
  virtual Status StartStream(std::string_view contentType,
                             const std::vector<std::pair<std::string, std::string>>& headers = {}) = 0;
  virtual Status Write(std::string_view data) = 0;
  // True once the server is stopping: a streaming handler should return.
  virtual bool Stopping() const = 0;
};

using Handler = std::function<void(const Request&, Connection&)>;

struct Options {
  std::size_t maxBody = 1024 * 1024;
  std::size_t maxConnections = 32;
  std::chrono::milliseconds readTimeout{15000};
};

class Server {
 public:
  // Binds 127.0.0.1:0 and starts accepting. The handler runs on the connection threads.
  static Result<std::unique_ptr<Server>> Start(Handler handler, Options options = {});
  virtual ~Server() = default;
  virtual int Port() const = 0;
  // Closes the listening socket and every open connection, and waits for the connection
  // threads (a streaming handler must return once Stopping() is true). Idempotent.
  virtual void Stop() = 0;
};

// Reason phrase of the status codes the program sends ("Forbidden" for 403).
std::string_view ReasonPhrase(int status);

// Parses a request head (everything before the empty line, without it). Errors for anything
// that is not a plain origin-form HTTP/1.x request.
Result<Request> ParseRequestHead(std::string_view head);

}  // namespace halvex::platform::loopback
