#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/guarded.h"
#include "platform/system_dll.h"
#include "platform/text.h"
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
HALVEX_WINHTTP(WinHttpCrackUrl);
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

// Runs the blocking WinHTTP calls of one request on a thread of their own, so the caller can
// stop waiting the moment its context ends. Closing a request handle does not reliably
// interrupt a synchronous call blocked in the network (Wine ignores it until the receive
// timeout), so the caller does not rely on it: it aborts the handle and returns, and the
// thread finishes the call on its own, touching only the shared state it holds.
class BlockingCalls : public std::enable_shared_from_this<BlockingCalls> {
 public:
  static std::shared_ptr<BlockingCalls> Start() {
    auto self = std::shared_ptr<BlockingCalls>(new BlockingCalls());
    std::thread([self] { self->loop(); }).detach();
    return self;
  }

  // Runs fn there and waits for it; false when the context ended first.
  bool Run(const Context& ctx, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      task_ = std::move(fn);
      finished_ = false;
    }
    cv_.notify_all();
    auto wake = ctx.OnDone([self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ || ctx.Done(); });
    return finished_;
  }

  // The thread ends after the call it may still be running.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  }

 private:
  BlockingCalls() = default;

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || task_; });
      if (!task_) return;  // quit with nothing left to do
      auto fn = std::move(task_);
      task_ = nullptr;
      lock.unlock();
      // A throw from the call ends that call, not the thread: the waiter is still released.
      Guarded("web request", [&] { fn(); });
      lock.lock();
      finished_ = true;
      cv_.notify_all();
      if (quit_) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> task_;
  bool finished_ = false;
  bool quit_ = false;
};

}  // namespace

namespace detail {

struct SessionState {
  HINTERNET session = nullptr;
  ~SessionState() { closeInternet(session); }
};

// One request in flight. The context's callback closes the request handle, which makes a
// blocked WinHTTP call on the working thread return at once; the mutex keeps that close and
// the owner's own close from racing.
struct RequestState {
  std::shared_ptr<SessionState> session;  // the session outlives its requests
  std::mutex mu;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  Context ctx = Context::Background();
  CancelFunc cancelTimeout;
  CancelRegistration abortOnDone;
  std::shared_ptr<BlockingCalls> calls = BlockingCalls::Start();
  std::int64_t received = 0;  // body bytes read so far

  ~RequestState() {
    close();
    calls->Stop();
  }

  // Runs a blocking WinHTTP call (returning BOOL) on the request's thread. On failure the
  // error is the context's when it ended the call, else WinHTTP's.
  Status blocking(std::string_view action, std::function<BOOL(HINTERNET)> call) {
    struct Outcome {
      BOOL ok = FALSE;
      DWORD error = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    HINTERNET h = handle();
    if (!h) {
      if (auto err = ctx.Err()) return std::unexpected(*err);
      return Failf("{}: request closed", action);
    }
    const bool finished = calls->Run(ctx, [h, call = std::move(call), outcome] {
      outcome->ok = call(h);
      outcome->error = outcome->ok ? 0 : GetLastError();
    });
    if (!finished) {
      abort();
      return std::unexpected(*ctx.Err());
    }
    if (outcome->ok) return {};
    if (auto err = ctx.Err()) return std::unexpected(*err);
    return std::unexpected(winhttpError(outcome->error, action));
  }

  void abort() {
    std::lock_guard lock(mu);
    closeInternet(request);
    request = nullptr;
  }

  void close() {
    abortOnDone.reset();  // after this the callback can no longer run
    if (cancelTimeout) cancelTimeout();
    std::lock_guard lock(mu);
    closeInternet(request);
    request = nullptr;
    closeInternet(connect);
    connect = nullptr;
  }

  // The request handle for a call, or nullptr once aborted.
  HINTERNET handle() {
    std::lock_guard lock(mu);
    return request;
  }

  // Failure of a WinHTTP call: the context's own error when it ended the request.
  Error failure(std::string_view action) {
    const DWORD code = GetLastError();
    if (auto err = ctx.Err()) return *err;
    return winhttpError(code, action);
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
  auto wurl = ToUtf16(url);
  if (!wurl) return std::unexpected(wurl.error());

  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrlFn(wurl->c_str(), static_cast<DWORD>(wurl->size()), 0, &parts)) {
    // A malformed address is the caller's input, not a transport failure: no system code.
    return Failf("parse url {}: not an absolute http(s) address", url);
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP) {
    return Failf("unsupported url scheme: {}", url);
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  auto state = std::make_unique<detail::RequestState>();
  state->session = session_;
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

  state->connect = WinHttpConnectFn(session_->session, host.c_str(), parts.nPort, 0);
  if (!state->connect) return std::unexpected(lastWinhttpError("connect"));
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  state->request = WinHttpOpenRequestFn(state->connect, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!state->request) return std::unexpected(lastWinhttpError("open request"));
  if (options.skipCertificateChecks && flags != 0) {
    DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                     SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    if (!WinHttpSetOptionFn(state->request, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof(security))) {
      return std::unexpected(lastWinhttpError("set security flags"));
    }
  }

  std::wstring headers;
  for (const auto& [name, value] : options.headers) {
    headers += ToUtf16Lossy(name) + L": " + ToUtf16Lossy(value) + L"\r\n";
  }

  // From here on the context may abort the request from another thread.
  detail::RequestState* raw = state.get();
  state->abortOnDone = state->ctx.OnDone([raw] { raw->abort(); });

  // The call owns its copy of the headers: a caller that stopped waiting may be gone when it runs.
  auto sent = state->blocking("send request", [sendHeaders = std::move(headers)](HINTERNET h) {
    return WinHttpSendRequestFn(h, sendHeaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : sendHeaders.c_str(),
                                sendHeaders.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0,
                                0);
  });
  if (!sent) return std::unexpected(sent.error());
  auto received = state->blocking("receive response", [](HINTERNET h) { return WinHttpReceiveResponseFn(h, nullptr); });
  if (!received) return std::unexpected(received.error());
  HINTERNET request = state->handle();
  if (!request) return std::unexpected(state->ctx.Err().value_or(Error("receive response: request closed")));

  Response resp;
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeadersFn(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::unexpected(state->failure("read status"));
  }
  resp.status_ = static_cast<int>(status);
  const std::string reason = ToUtf8Lossy(queryHeaderText(request, WINHTTP_QUERY_STATUS_TEXT));
  resp.statusText_ = reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
  const std::string length = ToUtf8Lossy(queryHeaderText(request, WINHTTP_QUERY_CONTENT_LENGTH));
  if (!length.empty()) {
    try {
      size_t used = 0;
      const long long n = std::stoll(length, &used);
      if (used == length.size() && n >= 0) resp.contentLength_ = n;
    } catch (...) {
      // An unreadable length counts as none declared.
    }
  }
  resp.req_ = std::move(state);
  return resp;
}

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

void Response::Close() { req_.reset(); }

std::string Response::Header(std::string_view name) const {
  if (!req_) return std::string();
  HINTERNET request = req_->handle();
  if (!request) return std::string();
  const std::wstring wname = ToUtf16Lossy(name);
  return ToUtf8Lossy(queryHeaderText(request, WINHTTP_QUERY_CUSTOM, wname.c_str()));
}

Result<size_t> Response::Read(std::span<char> buffer) {
  if (!req_) return Fail("read body: response closed");
  if (auto err = req_->ctx.Err()) return std::unexpected(*err);
  if (buffer.empty()) return 0;
  // The data lands in a buffer the request's thread owns, then is copied out: a call the
  // caller stopped waiting for must not write into the caller's memory later.
  auto chunk = std::make_shared<std::vector<char>>(std::min<size_t>(buffer.size(), 1u << 20));
  auto got = std::make_shared<DWORD>(0);
  auto st = req_->blocking("read body", [chunk, got](HINTERNET h) {
    return WinHttpReadDataFn(h, chunk->data(), static_cast<DWORD>(chunk->size()), got.get());
  });
  if (!st) return std::unexpected(st.error());
  if (*got == 0 && contentLength_ && req_->received < *contentLength_) {
    // The connection ended before the declared length: a truncated body is an error, never
    // a short success.
    return Failf("read body: unexpected end of data after {} of {} bytes", req_->received, *contentLength_);
  }
  std::copy_n(chunk->data(), *got, buffer.data());
  req_->received += *got;
  return static_cast<size_t>(*got);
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
