#include "ui/browser_host.h"

#include <windows.h>
#include <shellapi.h>

#include <bcrypt.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <mutex>

#include "logging/log.h"
#include "platform/console.h"
#include "platform/system_dll.h"
#include "platform/text.h"
#include "platform/utf.h"
#include "ui/host_window.h"
#include "ui/page.h"

namespace halvex::ui {

namespace browser {

namespace {

constexpr std::string_view kEventsPath = "events";
constexpr std::string_view kCallPrefix = "call/";

}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = static_cast<unsigned>(a.size() ^ b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

Decision classify(const platform::loopback::Request& request, int port, std::string_view token) {
  const std::string self = fmt::format("127.0.0.1:{}", port);
  if (request.HeaderCount("Host") != 1 || request.Header("Host") != self) return {403};
  if (request.HeaderCount("Origin") > 1) return {403};
  if (request.HeaderCount("Origin") == 1 && request.Header("Origin") != "http://" + self) return {403};

  std::string_view path = request.target;
  if (const std::size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  path.remove_prefix(1);  // the leading '/' (the parser accepts only paths)
  const std::size_t slash = path.find('/');
  const std::string_view given = path.substr(0, slash);
  if (!constantTimeEqual(given, token) || slash == std::string_view::npos) return {403};
  const std::string_view rest = path.substr(slash + 1);

  if (rest.empty()) {
    if (request.method != "GET" && request.method != "HEAD") return {405};
    return {200, Route::Page};
  }
  if (rest == kEventsPath) {
    if (request.method != "GET") return {405};
    return {200, Route::Events};
  }
  if (rest.starts_with(kCallPrefix) && rest.size() > kCallPrefix.size() &&
      rest.find('/', kCallPrefix.size()) == std::string_view::npos) {
    if (request.method != "POST") return {405};
    return {200, Route::Call, std::string(rest.substr(kCallPrefix.size()))};
  }
  return {404};
}

std::string newToken() {
  static const platform::SystemFunction<decltype(&BCryptGenRandom)> genRandom(L"bcrypt.dll", "BCryptGenRandom");
  unsigned char bytes[32] = {};
  if (!genRandom || genRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    // Without a system generator there is no safe token: refuse to serve rather than guess.
    return {};
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string withInitScripts(std::string_view html, const std::vector<std::string>& scripts) {
  std::string block;
  for (const std::string& s : scripts) block += "<script>\n" + s + "\n</script>\n";
  const std::string lower = platform::ToLower(html);
  std::size_t at = 0;
  if (const std::size_t head = lower.find("<head"); head != std::string::npos) {
    const std::size_t close = lower.find('>', head);
    if (close != std::string::npos) at = close + 1;
  }
  std::string out(html);
  out.insert(at, block);
  return out;
}

std::string eventFrame(std::string_view script) {
  std::string out;
  std::size_t start = 0;
  while (start <= script.size()) {
    std::size_t end = script.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = script.size();
    out += "data: ";
    out.append(script.substr(start, end - start));
    out += "\n";
    if (end == script.size()) break;
    start = end + ((script[end] == '\r' && end + 1 < script.size() && script[end + 1] == '\n') ? 2 : 1);
  }
  out += "\n";
  return out;
}

}  // namespace browser

namespace {

using platform::loopback::Connection;
using platform::loopback::Request;

constexpr std::size_t kBacklogLimit = 2000;
constexpr auto kKeepAlive = std::chrono::seconds(15);

// Scripts on their way to the page: kept while no page listens, fanned out to every page that does.
class EventHub {
 public:
  void Publish(std::string script) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (listeners_.empty()) {
      backlog_.push_back(std::move(script));
      if (backlog_.size() > kBacklogLimit) backlog_.pop_front();
    } else {
      for (auto& l : listeners_) l.push_back(script);
    }
    cv_.notify_all();
  }

  // Streams events to one page until it goes away or the hub closes.
  void Serve(Connection& c) {
    if (!c.StartStream("text/event-stream; charset=utf-8", {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}})) return;
    std::unique_lock lock(mu_);
    auto me = listeners_.insert(listeners_.end(), std::deque<std::string>());
    me->swap(backlog_);
    for (;;) {
      cv_.wait_for(lock, kKeepAlive, [&] { return closed_ || c.Stopping() || !me->empty(); });
      if (closed_ || c.Stopping()) break;
      std::deque<std::string> batch;
      batch.swap(*me);
      lock.unlock();
      std::string frames = batch.empty() ? std::string(": keep-alive\n\n") : std::string();
      for (const std::string& s : batch) frames += browser::eventFrame(s);
      const bool ok = static_cast<bool>(c.Write(frames));
      lock.lock();
      if (!ok) {
        // Undelivered scripts wait for the next page that listens.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) me->push_front(*it);
        break;
      }
    }
    for (auto& s : *me) backlog_.push_back(std::move(s));
    listeners_.erase(me);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> backlog_;
  std::list<std::deque<std::string>> listeners_;
  bool closed_ = false;
};

std::string browserShim(std::string_view name) {
  return R"JS((() => {
  const name = )JS" + jsonString(name) + R"JS(;
  window[name] = (text) => fetch('call/' + encodeURIComponent(name), {
    method: 'POST', headers: { 'Content-Type': 'text/plain;charset=UTF-8' }, body: String(text),
  }).then((r) => { if (!r.ok) throw new Error('host unavailable (' + r.status + ')'); return r.text(); });
})();
)JS";
}

constexpr std::string_view kEventScript = R"JS((() => {
  const events = new EventSource('events');
  events.onmessage = (e) => { (0, eval)(e.data); };
})();
)JS";

class BrowserHost final : public HostWindow {
 public:
  static Result<std::unique_ptr<WebViewHost>> Create(const WebViewOptions& options, const BrowserHostSettings& settings) {
    std::unique_ptr<BrowserHost> host(new BrowserHost());
    if (auto st = host->start(options, settings); !st) return std::unexpected(st.error());
    return std::unique_ptr<WebViewHost>(std::move(host));
  }

  ~BrowserHost() override { BrowserHost::releaseContent(); }

  Status Bind(std::string_view name, BoundFunction fn) override {
    {
      std::lock_guard lock(mu_);
      bindings_[std::string(name)] = std::make_shared<BoundFunction>(std::move(fn));
    }
    return Init(browserShim(name));
  }
  Status Init(std::string_view script) override {
    std::lock_guard lock(mu_);
    initScripts_.emplace_back(script);
    return {};
  }
  Status SetHtml(std::string_view html) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> scripts{std::string(kEventScript)};
    scripts.insert(scripts.end(), initScripts_.begin(), initScripts_.end());
    document_ = browser::withInitScripts(html, scripts);
    return {};
  }
  Status Eval(std::string_view script) override {
    events_.Publish(std::string(script));
    return {};
  }

 protected:
  void paint(HDC dc) override {
    RECT r{};
    GetClientRect(NativeHandle(), &r);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(241, 245, 249));
    const std::wstring text = L"Halvex Toolbox is shown in your web browser:\n" + platform::ToUtf16Lossy(address_);
    r.top += 16;
    DrawTextW(dc, text.c_str(), -1, &r, DT_CENTER | DT_WORDBREAK);
  }
  void releaseContent() override {
    events_.Close();
    if (server_) server_->Stop();
  }

 private:
  BrowserHost() = default;

  Status start(const WebViewOptions& options, const BrowserHostSettings& settings) {
    token_ = browser::newToken();
    if (token_.empty()) return Fail("browser host: no random token available");
    auto server = platform::loopback::Server::Start([this](const Request& r, Connection& c) { serve(r, c); });
    if (!server) return Wrap(server.error(), "browser host");
    server_ = std::move(*server);
    port_ = server_->Port();
    address_ = fmt::format("http://127.0.0.1:{}/{}/", port_, token_);
    if (auto st = createWindow(options); !st) return st;
    announce(options.title, settings);
    return {};
  }

  // The address goes to the console and the named file, never to the log: it holds the token.
  void announce(std::string_view title, const BrowserHostSettings& settings) {
    LogInfo("browser host: serving window", {{"port", port_}, {"title", title}});
    platform::CLIMessage(fmt::format("{}: open {}", title, address_), false);
    if (!settings.addressFile.empty()) {
      std::ofstream out(std::filesystem::path(platform::ToUtf16Lossy(settings.addressFile)), std::ios::app | std::ios::binary);
      out << address_ << "\n";
      if (!out) LogWarn("browser host: address file not written", {{"path", settings.addressFile}});
    } else {
      ShellExecuteW(nullptr, L"open", platform::ToUtf16Lossy(address_).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }
  }

  void serve(const Request& request, Connection& c) {
    const browser::Decision d = browser::classify(request, port_, token_);
    if (d.status != 200) {
      LogWarn("browser host: request refused", {{"status", d.status}, {"method", request.method}});
      (void)c.Respond(d.status, "text/plain; charset=utf-8", platform::loopback::ReasonPhrase(d.status));
      return;
    }
    switch (d.route) {
      case browser::Route::Page: {
        std::string doc;
        {
          std::lock_guard lock(mu_);
          doc = document_;
        }
        (void)c.Respond(200, "text/html; charset=utf-8", request.method == "HEAD" ? std::string_view() : doc,
                        {{"Cache-Control", "no-store"},
                         {"Referrer-Policy", "no-referrer"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Content-Security-Policy", "frame-ancestors 'none'"}});
        return;
      }
      case browser::Route::Events:
        events_.Serve(c);
        return;
      case browser::Route::Call:
        call(d.binding, request.body, c);
        return;
    }
  }

  // Runs the bound function on the window thread and answers with its reply.
  void call(const std::string& name, const std::string& text, Connection& c) {
    std::shared_ptr<BoundFunction> fn;
    {
      std::lock_guard lock(mu_);
      if (auto it = bindings_.find(name); it != bindings_.end()) fn = it->second;
    }
    if (!fn) {
      (void)c.Respond(404, "text/plain; charset=utf-8", "Not Found");
      return;
    }
    auto reply = std::make_shared<std::promise<std::string>>();
    auto future = reply->get_future();
    if (!Dispatch([fn, text, reply] { reply->set_value((*fn)(text)); })) {
      (void)c.Respond(503, "text/plain; charset=utf-8", "window closed");
      return;
    }
    try {
      const std::string result = future.get();
      (void)c.Respond(200, "text/plain; charset=utf-8", result, {{"Cache-Control", "no-store"}});
    } catch (const std::future_error&) {
      // The window ended before the call ran: the task was dropped with its promise.
      (void)c.Respond(503, "text/plain; charset=utf-8", "window closed");
    }
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<BoundFunction>, std::less<>> bindings_;
  std::vector<std::string> initScripts_;
  std::string document_;
  EventHub events_;
  std::unique_ptr<platform::loopback::Server> server_;
  std::string token_;
  std::string address_;
  int port_ = 0;
};

}  // namespace

Result<std::unique_ptr<WebViewHost>> CreateBrowserHost(const WebViewOptions& options,
                                                       const BrowserHostSettings& settings) {
  return BrowserHost::Create(options, settings);
}

}  // namespace halvex::ui
