#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/system_thread.h"
#include "platform/guarded.h"
#include "platform/system_dll.h"
#include "platform/text.h"
#include "platform/url.h"
#include "platform/utf.h"

namespace halvex::platform::http {

namespace {

// winhttp.dll is bound from the system directory at first use.
#define HALVEX_WINHTTP(name) const SystemFunction<decltype(&::name)> name##Fn(L"winhttp.dll", #name)
HALVEX_WINHTTP(WinHttpOpen);
HALVEX_WINHTTP(WinHttpConnect);
HALVEX_WINHTTP(WinHttpOpenRequest);
HALVEX_WINHTTP(WinHttpSendRequest);
HALVEX_WINHTTP(WinHttpReceiveResponse);
HALVEX_WINHTTP(WinHttpQueryHeaders);
HALVEX_WINHTTP(WinHttpReadData);
HALVEX_WINHTTP(WinHttpCloseHandle);
HALVEX_WINHTTP(WinHttpSetOption);
HALVEX_WINHTTP(WinHttpSetTimeouts);
#undef HALVEX_WINHTTP

// WinHTTP's own codes (12001-12192) have their texts in winhttp.dll, not in the system table.
Error winhttpError(DWORD code, std::string_view action) {
  std::string text;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buffer = nullptr;
    HMODULE module = LoadSystemLibrary(L"winhttp.dll");
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n > 0 && buffer) text = std::string(TrimSpace(ToUtf8Lossy(std::wstring_view(buffer, n))));
    if (buffer) LocalFree(buffer);
    if (text.empty()) text = fmt::format("winhttp error {}", code);
    Error e = Error::WrapText(Error::FromWin32(code), std::string(action) + ": " + text);
    return e;
  }
  return Error::FromWin32(code, action);
}

Error lastWinhttpError(std::string_view action) { return winhttpError(GetLastError(), action); }

void closeInternet(HINTERNET h) {
  if (h && WinHttpCloseHandleFn) WinHttpCloseHandleFn(h);
}

std::wstring queryHeaderText(HINTERNET request, DWORD info, const wchar_t* name = WINHTTP_HEADER_NAME_BY_INDEX) {
  DWORD bytes = 0;
  WinHttpQueryHeadersFn(request, info, name, WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::wstring();
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeadersFn(request, info, name, value.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
    return std::wstring();
  }
  value.resize(bytes / sizeof(wchar_t));
  return value;
}

using Clock = std::chrono::steady_clock;

// Body bytes read ahead per request: one buffer, allocated once the headers are in.
constexpr size_t kReadAheadBytes = 1 << 20;
constexpr size_t kSmallestBuffer = 16 * 1024;
// The request's thread reads again once this much room is free (at most half the buffer).
constexpr size_t kReadRoom = 64 * 1024;
// One WinHttpReadData call asks for at most this much. Wine returns only once it has all of it
// (or the end), so a larger request would hold bytes back from a waiting caller on a slow link.
constexpr DWORD kLargestRead = 64 * 1024;
// A caller waiting on an empty buffer gets what has arrived after at most this long, so
// progress keeps moving on a slow connection.
constexpr auto kHoldAtMost = std::chrono::milliseconds(50);
// Connecting keeps WinHTTP's own limit; sending, waiting for the reply and receiving have none.
constexpr int kConnectTimeoutMs = 60'000;

}  // namespace

namespace detail {

struct SessionState {
  HINTERNET session = nullptr;
  ~SessionState() { closeInternet(session); }
};

// One request's exchange, shared by the caller (Get, then Response) and the request's thread.
//
// The thread makes every blocking WinHTTP call of the request: it sends, receives the reply's
// head, then reads the body ahead into one buffer while the caller takes bytes out of it. The
// caller waits only when the buffer is empty and is woken when it is full, when the body ends
// or fails, or after kHoldAtMost: a fast download changes hands about once per buffer, not
// once per read.
//
// Giving up: when the caller's context ends or the response is released, `stopped` is set and
// the thread starts no further call; the caller returns at once and does not wait for a call
// in flight (Wine does not interrupt a blocked read when its handle is closed, so waiting for
// it could take as long as the peer stays silent). The handles are closed when the last owner
// lets go of the exchange, after the thread's last call and after the caller's: no handle is
// closed under a call, and no call ever runs with a closed handle value, which WinHTTP may
// already have given to another request. The price: with no WinHTTP time limit, a peer that
// stays silent forever keeps a given-up request's thread and connection until it goes away.
struct Exchange {
  // Set up by the caller before the thread starts; then only the thread calls WinHTTP.
  std::shared_ptr<SessionState> session;  // the session outlives its requests
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  std::wstring sendHeaders;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;          // the caller gave up: start no further call
  bool headersIn = false;        // the fields of the reply's head below are set
  std::optional<Error> failure;  // a call of the thread failed; nothing follows
  int status = 0;
  std::string statusText;
  std::string rawHeaders;
  std::optional<std::int64_t> contentLength;
  // The body: `size` unread bytes from `head`, wrapping at `capacity`. The thread writes only
  // after them, the caller reads only them, so the bytes themselves are copied unlocked.
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
  size_t head = 0;
  size_t size = 0;
  bool ended = false;  // the body is complete
  bool readerWaiting = false;
  Clock::time_point readerSince;
  bool writerWaiting = false;

  ~Exchange() {
    closeInternet(request);
    closeInternet(connect);
  }

  size_t readRoom() const { return std::min(kReadRoom, capacity / 2); }

  void stop() {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }

  void fail(Error e) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(e);
    cv.notify_all();
  }

  // Whether the caller still waits; checked before every call.
  bool wanted() {
    std::lock_guard lock(mu);
    return !stopped;
  }

  // The request's thread: the whole exchange, from sending to the end of the body.
  void run() {
    if (!wanted()) return;
    if (!WinHttpSendRequestFn(request, sendHeaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : sendHeaders.c_str(),
                              sendHeaders.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return fail(lastWinhttpError("send request"));
    }
    if (!wanted()) return;
    if (!WinHttpReceiveResponseFn(request, nullptr)) return fail(lastWinhttpError("receive response"));

    DWORD code = 0;
    DWORD bytes = sizeof(code);
    if (!WinHttpQueryHeadersFn(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &bytes, WINHTTP_NO_HEADER_INDEX)) {
      return fail(lastWinhttpError("read status"));
    }
    const std::string reason = ToUtf8Lossy(queryHeaderText(request, WINHTTP_QUERY_STATUS_TEXT));
    std::optional<std::int64_t> length;
    const std::string lengthText = ToUtf8Lossy(queryHeaderText(request, WINHTTP_QUERY_CONTENT_LENGTH));
    if (!lengthText.empty()) {
      try {
        size_t used = 0;
        const long long n = std::stoll(lengthText, &used);
        if (used == lengthText.size() && n >= 0) length = n;
      } catch (...) {
        // An unreadable length counts as none declared.
      }
    }
    // A short body needs no more than itself and some room to see its end.
    size_t bufferSize = kReadAheadBytes;
    if (length && *length < static_cast<std::int64_t>(kReadAheadBytes)) {
      bufferSize = std::clamp(static_cast<size_t>(*length) + kReadRoom, kSmallestBuffer, kReadAheadBytes);
    }
    auto body = std::make_unique<char[]>(bufferSize);
    std::string raw = ToUtf8Lossy(queryHeaderText(request, WINHTTP_QUERY_RAW_HEADERS_CRLF));
    {
      std::lock_guard lock(mu);
      status = static_cast<int>(code);
      statusText = reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason;
      rawHeaders = std::move(raw);
      contentLength = length;
      buffer = std::move(body);
      capacity = bufferSize;
      headersIn = true;
      cv.notify_all();
    }
    readAhead();
  }

  void readAhead() {
    const size_t room = readRoom();
    std::unique_lock lock(mu);
    for (;;) {
      while (!stopped && capacity - size < room) {
        writerWaiting = true;
        if (readerWaiting) cv.notify_all();  // the buffer is full: hand it over
        cv.wait(lock);
      }
      writerWaiting = false;
      if (stopped) return;
      const size_t tail = (head + size) % capacity;
      const auto want = static_cast<DWORD>(std::min({capacity - size, capacity - tail, size_t{kLargestRead}}));
      char* into = buffer.get() + tail;
      lock.unlock();
      DWORD got = 0;
      std::optional<Error> failed;
      if (!WinHttpReadDataFn(request, into, want, &got)) failed = lastWinhttpError("read body");
      lock.lock();
      if (failed) {
        failure = std::move(failed);
        cv.notify_all();
        return;
      }
      if (got == 0) {
        ended = true;
        cv.notify_all();
        return;
      }
      size += got;
      if (readerWaiting && (capacity - size < room || Clock::now() - readerSince >= kHoldAtMost)) cv.notify_all();
    }
  }

  // Waits until the reply's head is in, a call failed, or the caller gave up (the wake-up
  // callback sets `stopped`) or reached the deadline.
  bool waitHeaders(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu);
    while (!headersIn && !failure && !stopped) {
      if (!deadline) {
        cv.wait(lock);
      } else if (cv.wait_until(lock, *deadline) == std::cv_status::timeout && Clock::now() >= *deadline) {
        break;
      }
    }
    return headersIn;
  }

  std::optional<Error> failureCopy() {
    std::lock_guard lock(mu);
    return failure;
  }

  enum class Took { Bytes, End, Failed, GaveUp };

  // Serves one read of the caller from the buffer.
  std::pair<Took, size_t> take(std::span<char> out, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu);
    if (size == 0 && !ended && !failure && !stopped) {
      readerWaiting = true;
      readerSince = Clock::now();
      for (;;) {
        if (ended || failure || stopped || capacity - size < readRoom()) break;
        const auto now = Clock::now();
        if (size > 0 && now - readerSince >= kHoldAtMost) break;
        if (deadline && now >= *deadline) break;
        auto until = size > 0 ? readerSince + kHoldAtMost : now + kHoldAtMost;
        if (deadline && *deadline < until) until = *deadline;
        cv.wait_until(lock, until);
      }
      readerWaiting = false;
    }
    if (size == 0) {
      if (ended) return {Took::End, 0};
      if (failure) return {Took::Failed, 0};
      return {Took::GaveUp, 0};
    }
    const size_t n = std::min(out.size(), size);
    const size_t first = std::min(n, capacity - head);
    const char* from = buffer.get() + head;
    lock.unlock();
    std::memcpy(out.data(), from, first);
    std::memcpy(out.data() + first, buffer.get(), n - first);
    lock.lock();
    head = (head + n) % capacity;
    size -= n;
    if (writerWaiting && capacity - size >= capacity / 2) cv.notify_all();
    return {Took::Bytes, n};
  }
};

namespace {

// The request's thread. Whatever throws there (an allocation) ends the request, not the
// process, and the caller is told instead of waiting for a thread that is gone.
void requestThread(const std::shared_ptr<Exchange>& exchange) noexcept {
  const bool ran = Guarded("http request thread", false, [&] {
    exchange->run();
    return true;
  });
  if (!ran) Guarded("http request thread", [&] { exchange->fail(Error("request thread failed")); });
}

}  // namespace

// The caller's side of one request.
struct RequestState {
  std::shared_ptr<Exchange> exchange;
  Context ctx = Context::Background();
  CancelFunc cancelTimeout;
  CancelRegistration wake;    // sets `stopped` when the context ends
  std::int64_t received = 0;  // body bytes read so far

  ~RequestState() {
    wake.reset();  // holding no lock of the exchange: the callback takes it
    if (exchange) exchange->stop();
    if (cancelTimeout) cancelTimeout();
  }

  // Why the exchange ended without what the caller asked for.
  Error failure(std::string_view action) {
    if (auto err = ctx.Err()) return *err;
    if (auto failed = exchange->failureCopy()) return *failed;
    return Error(fmt::format("{}: request closed", action));
  }
};

}  // namespace detail

Result<Client> Client::Create(ClientOptions options) {
  if (!WinHttpOpenFn) return Fail("winhttp.dll is not available");
  const std::wstring agent = ToUtf16Lossy(options.userAgent);
  auto session = std::make_shared<detail::SessionState>();
  if (options.useSystemProxy) {
    // Windows 8.1 and later resolve the proxy the way the browser does; older WinHTTP
    // implementations refuse the value, and then the static configuration is used.
    session->session = WinHttpOpenFn(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session->session) {
      session->session = WinHttpOpenFn(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0);
    }
  } else {
    session->session =
        WinHttpOpenFn(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!session->session) return std::unexpected(lastWinhttpError("open http session"));
  // Allow TLS 1.2 and 1.3 where the system offers them.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* TLS 1.3 */;
  if (!WinHttpSetOptionFn(session->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOptionFn(session->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
  }
  return Client(std::move(session));
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Response> Client::Get(const Context& ctx, std::string_view url, const RequestOptions& options) const {
  auto address = ParseAddress(url);
  if (!address) return std::unexpected(address.error());

  auto state = std::make_unique<detail::RequestState>();
  if (options.timeout.count() > 0) {
    auto [limited, cancel] = Context::WithTimeout(ctx, options.timeout);
    state->ctx = limited;
    state->cancelTimeout = cancel;
  } else {
    auto [child, cancel] = Context::WithCancel(ctx);
    state->ctx = child;
    state->cancelTimeout = cancel;
  }
  if (auto err = state->ctx.Err()) return std::unexpected(*err);

  auto exchange = std::make_shared<detail::Exchange>();
  exchange->session = session_;
  exchange->connect = WinHttpConnectFn(session_->session, address->host.c_str(), address->port, 0);
  if (!exchange->connect) return std::unexpected(lastWinhttpError("connect"));
  const DWORD flags = address->https ? WINHTTP_FLAG_SECURE : 0;
  exchange->request = WinHttpOpenRequestFn(exchange->connect, L"GET", address->pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!exchange->request) return std::unexpected(lastWinhttpError("open request"));
  if (options.skipCertificateChecks && flags != 0) {
    DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                     SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    if (!WinHttpSetOptionFn(exchange->request, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof(security))) {
      return std::unexpected(lastWinhttpError("set security flags"));
    }
  }
  // Only the context limits a transfer: WinHTTP's own limits (30 s per send and receive, 90 s
  // for the reply's head) would end a long download that merely paused.
  if (!WinHttpSetTimeoutsFn(exchange->request, 0, kConnectTimeoutMs, 0, 0)) {
    return std::unexpected(lastWinhttpError("set timeouts"));
  }
  DWORD noLimit = INFINITE;
  if (!WinHttpSetOptionFn(exchange->request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &noLimit, sizeof(noLimit))) {
    return std::unexpected(lastWinhttpError("set timeouts"));
  }
  for (const auto& [name, value] : options.headers) {
    exchange->sendHeaders += ToUtf16Lossy(name) + L": " + ToUtf16Lossy(value) + L"\r\n";
  }

  // From here on the context stops the exchange from whichever thread ends it.
  state->exchange = exchange;
  state->wake = state->ctx.OnDone([exchange] { exchange->stop(); });
  if (auto started = StartDetachedThread("http request", [exchange] { detail::requestThread(exchange); }); !started) {
    return std::unexpected(started.error());
  }
  if (!exchange->waitHeaders(state->ctx.Deadline())) return std::unexpected(state->failure("receive response"));

  Response resp;
  // The head's fields are written once, before headersIn was set.
  resp.status_ = exchange->status;
  resp.statusText_ = exchange->statusText;
  resp.contentLength_ = exchange->contentLength;
  resp.req_ = std::move(state);
  return resp;
}

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

void Response::Close() { req_.reset(); }

std::string Response::Header(std::string_view name) const {
  if (!req_) return std::string();
  // From the head as received: the handle belongs to the request's thread.
  std::string_view rest = req_->exchange->rawHeaders;
  bool statusLine = true;
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (std::exchange(statusLine, false)) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (EqualFold(TrimSpace(line.substr(0, colon)), name)) return std::string(TrimSpace(line.substr(colon + 1)));
  }
  return std::string();
}

Result<size_t> Response::Read(std::span<char> buffer) {
  if (!req_) return Fail("read body: response closed");
  if (auto err = req_->ctx.Err()) return std::unexpected(*err);
  if (buffer.empty()) return 0;
  using Took = detail::Exchange::Took;
  const auto [took, n] = req_->exchange->take(buffer, req_->ctx.Deadline());
  switch (took) {
    case Took::Bytes:
      req_->received += static_cast<std::int64_t>(n);
      return n;
    case Took::End:
      if (contentLength_ && req_->received < *contentLength_) {
        // The connection ended before the declared length: a truncated body is an error,
        // never a short success.
        return Failf("read body: unexpected end of data after {} of {} bytes", req_->received, *contentLength_);
      }
      return 0;
    case Took::Failed:
    case Took::GaveUp:
      break;
  }
  return std::unexpected(req_->failure("read body"));
}

Result<std::string> Response::ReadAll(size_t cap) {
  std::string body;
  char chunk[16 * 1024];
  while (body.size() < cap) {
    const size_t want = std::min(sizeof(chunk), cap - body.size());
    auto n = Read(std::span<char>(chunk, want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    body.append(chunk, *n);
  }
  return body;
}

}  // namespace halvex::platform::http
