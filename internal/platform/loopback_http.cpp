#include "platform/loopback_http.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <list>
#include <mutex>
#include <thread>

#include "platform/guarded.h"
#include "platform/system_thread.h"
#include "platform/text.h"

namespace halvex::platform::loopback {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;

struct WinsockInit {
  bool ok = false;
  WinsockInit() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
};

bool winsockReady() {
  static WinsockInit init;  // kept for the life of the process
  return init.ok;
}

std::unexpected<Error> socketFail(std::string_view action) {
  return FailWin32Code(static_cast<std::uint32_t>(WSAGetLastError()), action);
}

Status sendAll(SOCKET s, std::string_view data) {
  while (!data.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 64 * 1024));
    const int n = send(s, data.data(), chunk, 0);
    if (n == SOCKET_ERROR) return socketFail("send");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string headBlock(int status, std::string_view contentType,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
  if (!contentType.empty()) out += fmt::format("Content-Type: {}\r\n", contentType);
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "Connection: close\r\n";
  return out;
}

class SocketConnection final : public Connection {
 public:
  SocketConnection(SOCKET s, const std::atomic<bool>& stopping) : s_(s), stopping_(stopping) {}

  Status Respond(int status, std::string_view contentType, std::string_view body,
                 const std::vector<std::pair<std::string, std::string>>& headers) override {
    if (started_) return Fail("response already started");
    started_ = true;
    std::string out = headBlock(status, contentType, headers);
    out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    out += body;
    return sendAll(s_, out);
  }
  Status StartStream(std::string_view contentType,
                     const std::vector<std::pair<std::string, std::string>>& headers) override {
    if (started_) return Fail("response already started");
    started_ = true;
    return sendAll(s_, headBlock(200, contentType, headers) + "\r\n");
  }
  Status Write(std::string_view data) override {
    if (!started_) return Fail("stream not started");
    return sendAll(s_, data);
  }
  bool Stopping() const override { return stopping_.load(); }
  bool Started() const { return started_; }

 private:
  SOCKET s_;
  const std::atomic<bool>& stopping_;
  bool started_ = false;
};

// Reads the request head and body. Errors carry the status to answer with.
struct ReadFailure {
  int status;
  std::string text;
};

std::expected<Request, ReadFailure> readRequest(SOCKET s, const Options& options) {
  std::string buf;
  std::size_t headEnd = std::string::npos;
  char chunk[4096];
  while (headEnd == std::string::npos) {
    const int n = recv(s, chunk, sizeof(chunk), 0);
    if (n <= 0) return std::unexpected(ReadFailure{0, "connection closed"});
    buf.append(chunk, static_cast<std::size_t>(n));
    headEnd = buf.find("\r\n\r\n");
    if (headEnd == std::string::npos && buf.size() > kMaxHead) {
      return std::unexpected(ReadFailure{431, "request head too large"});
    }
  }
  if (headEnd > kMaxHead) return std::unexpected(ReadFailure{431, "request head too large"});
  auto req = ParseRequestHead(std::string_view(buf).substr(0, headEnd));
  if (!req) return std::unexpected(ReadFailure{400, req.error().Message()});
  if (req->HeaderCount("Transfer-Encoding") > 0) return std::unexpected(ReadFailure{411, "chunked bodies not accepted"});
  std::size_t length = 0;
  if (req->HeaderCount("Content-Length") > 1) return std::unexpected(ReadFailure{400, "repeated Content-Length"});
  if (const std::string cl = req->Header("Content-Length"); !cl.empty()) {
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec != std::errc() || end != cl.data() + cl.size()) return std::unexpected(ReadFailure{400, "bad Content-Length"});
  }
  if (length > options.maxBody) return std::unexpected(ReadFailure{413, "body too large"});
  std::string body = buf.substr(headEnd + 4);
  while (body.size() < length) {
    const int n = recv(s, chunk, sizeof(chunk), 0);
    if (n <= 0) return std::unexpected(ReadFailure{0, "connection closed"});
    body.append(chunk, static_cast<std::size_t>(n));
  }
  body.resize(length);
  req->body = std::move(body);
  return std::move(*req);
}

class ServerImpl final : public Server {
 public:
  ServerImpl(SOCKET listener, int port, Handler handler, Options options)
      : listener_(listener), port_(port), handler_(std::move(handler)), options_(options) {
    acceptor_ = std::thread([this] { Guarded("loopback server accept", [this] { acceptLoop(); }); });
  }
  ~ServerImpl() override { Stop(); }

  int Port() const override { return port_; }

  void Stop() override {
    if (stopping_.exchange(true)) {
      if (acceptor_.joinable() && acceptor_.get_id() != std::this_thread::get_id()) acceptor_.join();
      return;
    }
    closesocket(listener_);
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) shutdown(c.socket, SD_BOTH);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::list<Conn> done;
    {
      std::lock_guard lock(mu_);
      done.splice(done.end(), conns_);
    }
    for (auto& c : done) c.thread.Join();
  }

 private:
  struct Conn {
    SOCKET socket = INVALID_SOCKET;
    SystemThread thread;  // one per connection: started from the system, not through winpthreads
    bool finished = false;
  };

  void acceptLoop() {
    while (!stopping_) {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) {
        if (stopping_) return;
        continue;
      }
      reapFinished();
      std::lock_guard lock(mu_);
      if (stopping_ || conns_.size() >= options_.maxConnections) {
        closesocket(s);
        continue;
      }
      const DWORD timeout = static_cast<DWORD>(options_.readTimeout.count());
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
      auto it = conns_.insert(conns_.end(), Conn{s, {}, false});
      auto thread = SystemThread::Start("loopback server connection", [this, it] { serve(*it); });
      if (!thread) {
        closesocket(s);
        conns_.erase(it);
        continue;
      }
      it->thread = std::move(*thread);
    }
  }

  void serve(Conn& conn) {
    SocketConnection sc(conn.socket, stopping_);
    Connection& c = sc;
    auto req = readRequest(conn.socket, options_);
    if (req) {
      handler_(*req, c);
      if (!sc.Started()) (void)c.Respond(500, "text/plain; charset=utf-8", "no response");
    } else if (req.error().status != 0) {
      (void)c.Respond(req.error().status, "text/plain; charset=utf-8", req.error().text);
    }
    shutdown(conn.socket, SD_SEND);
    drainBeforeClose(conn.socket);
    std::lock_guard lock(mu_);
    closesocket(conn.socket);
    conn.socket = INVALID_SOCKET;
    conn.finished = true;
  }

  // Reads and drops what the client still sends after the response, for a short while, before
  // the socket is closed: closing with unread data makes the stack reset the connection, and a
  // client still writing a refused body (413) would then see a broken pipe instead of the answer.
  void drainBeforeClose(SOCKET s) {
    constexpr auto kLinger = std::chrono::seconds(2);
    constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;
    const DWORD slice = 250;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&slice), sizeof(slice));
    const auto until = std::chrono::steady_clock::now() + kLinger;
    std::size_t drained = 0;
    char buffer[16 * 1024];
    while (!stopping_ && drained < kMaxDrain && std::chrono::steady_clock::now() < until) {
      const int n = recv(s, buffer, sizeof(buffer), 0);
      if (n > 0) {
        drained += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || WSAGetLastError() != WSAETIMEDOUT) return;  // the client closed its side
    }
  }

  // Joins the threads of connections that have ended (called by the acceptor).
  void reapFinished() {
    std::list<Conn> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        auto next = std::next(it);
        if (it->finished) finished.splice(finished.end(), conns_, it);
        it = next;
      }
    }
    for (auto& c : finished) c.thread.Join();
  }

  SOCKET listener_;
  int port_;
  Handler handler_;
  Options options_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<Conn> conns_;
  std::thread acceptor_;
};

}  // namespace

std::size_t Request::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return EqualFold(h.first, name);
  }));
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

Result<Request> ParseRequestHead(std::string_view head) {
  Request req;
  auto nextLine = [&head]() -> std::string_view {
    const std::size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    return line;
  };
  const std::string_view requestLine = nextLine();
  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail("malformed request line");
  }
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = requestLine.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Fail("unsupported HTTP version");
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return Fail("malformed method");
  }
  if (req.target.empty() || req.target[0] != '/') return Fail("request target must be a path");
  for (char c : req.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Fail("malformed request target");
  }
  while (!head.empty()) {
    const std::string_view line = nextLine();
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("malformed header");
    const std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return Fail("malformed header name");
    req.headers.emplace_back(std::string(name), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return req;
}

Result<std::unique_ptr<Server>> Server::Start(Handler handler, Options options) {
  if (!winsockReady()) return Fail("start loopback server: Winsock unavailable");
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return socketFail("create socket");
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == SOCKET_ERROR ||
      listen(s, SOMAXCONN) == SOCKET_ERROR) {
    auto err = socketFail("listen on loopback");
    closesocket(s);
    return err;
  }
  int len = sizeof(addr);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == SOCKET_ERROR) {
    auto err = socketFail("read listening port");
    closesocket(s);
    return err;
  }
  return std::unique_ptr<Server>(new ServerImpl(s, ntohs(addr.sin_port), std::move(handler), options));
}

}  // namespace halvex::platform::loopback
