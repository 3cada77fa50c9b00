// The WebView2 backend of the page host (see ui/webview_host.h).
//
// Creation, on the window thread: STA COM; find the installed runtime and load its client DLL
// by full path; create the environment with the user-data folder; create the controller in
// our window; turn developer tools off unless asked; listen for web messages. Each creation
// step completes through a COM callback, which the thread waits for in a message loop of its
// own (the runtime calls back through the thread's messages).
//
// Page→host: a shim added at every document creation defines window[name](text), which posts
// {"id","name","text"} through window.chrome.webview.postMessage. Only messages whose source
// is our in-memory document ("about:blank", what NavigateToString documents report) are taken;
// the call runs through the dispatch queue, and its reply goes back through ExecuteScript to
// window.__halvexHost.reply(id, text).
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>

#include "logging/log.h"
#include "platform/guarded.h"
#include "platform/handles.h"
#include "platform/utf.h"
#include "platform/webview2_abi.h"
#include "platform/webview2_runtime.h"
#include "ui/host_window.h"
#include "ui/page.h"

namespace halvex::ui {

namespace {

namespace wv2 = platform::wv2;
using platform::ComPtr;

constexpr std::wstring_view kPageSource = L"about:blank";

// A COM object implementing one callback interface with a C++ callable. Reference counted;
// every call into it is a noexcept wall.
template <class Interface, class Fn>
class Callback : public Interface {
 public:
  Callback(const IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}
  // Release deletes through this base; the handlers derive from it. (The entry is appended after
  // the interface's own methods, so the layout Windows calls through stays as it is.)
  virtual ~Callback() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  template <class... Args>
  HRESULT call(Args... args) noexcept {
    return platform::Guarded("WebView2 callback", E_FAIL, [&] { return fn_(args...); });
  }

 private:
  const IID& iid_;
  Fn fn_;
  std::atomic<ULONG> refs_{1};
};

template <class Fn>
struct EnvironmentCompleted final
    : Callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Fn> {
  explicit EnvironmentCompleted(Fn fn)
      : Callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Fn>(
            wv2::IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT hr, wv2::ICoreWebView2Environment* env) override {
    return this->call(hr, env);
  }
};

template <class Fn>
struct ControllerCompleted final : Callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Fn> {
  explicit ControllerCompleted(Fn fn)
      : Callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Fn>(
            wv2::IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT hr, wv2::ICoreWebView2Controller* controller) override {
    return this->call(hr, controller);
  }
};

template <class Fn>
struct MessageReceived final : Callback<wv2::ICoreWebView2WebMessageReceivedEventHandler, Fn> {
  explicit MessageReceived(Fn fn)
      : Callback<wv2::ICoreWebView2WebMessageReceivedEventHandler, Fn>(
            wv2::IID_ICoreWebView2WebMessageReceivedEventHandler, std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(wv2::ICoreWebView2* sender, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) override {
    return this->call(sender, args);
  }
};

// The completion of AddScriptToExecuteOnDocumentCreated and ExecuteScript: nothing to do.
auto ignoreCompletion = [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; };
using IgnoreCompletion = decltype(ignoreCompletion);

struct ScriptAdded final
    : Callback<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, IgnoreCompletion> {
  ScriptAdded()
      : Callback(wv2::IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, ignoreCompletion) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT hr, LPCWSTR id) override { return call(hr, id); }
};

struct ScriptExecuted final : Callback<wv2::ICoreWebView2ExecuteScriptCompletedHandler, IgnoreCompletion> {
  ScriptExecuted() : Callback(wv2::IID_ICoreWebView2ExecuteScriptCompletedHandler, ignoreCompletion) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT hr, LPCWSTR json) override { return call(hr, json); }
};

std::unexpected<Error> hrFail(HRESULT hr, std::string_view action) {
  const auto code = static_cast<std::uint32_t>(hr);
  return std::unexpected(
      Error::WithCode({Error::SystemCode::Domain::HResult, code}, fmt::format("{}: HRESULT 0x{:08X}", action, code)));
}

// Pumps this thread's messages until `done` is set; false when the loop was told to quit.
bool pumpUntil(const bool& done) {
  MSG m;
  while (!done) {
    const BOOL got = GetMessageW(&m, nullptr, 0, 0);
    if (got <= 0) {
      if (got == 0) PostQuitMessage(static_cast<int>(m.wParam));  // leave it for the real loop
      return false;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return true;
}

std::string takeCoString(LPWSTR s) {
  std::string out = s ? platform::ToUtf8Lossy(s) : std::string();
  CoTaskMemFree(s);
  return out;
}

std::string bindingShim(std::string_view name) {
  return R"JS((() => {
  const host = window.__halvexHost || (window.__halvexHost = {
    pending: new Map(), next: 1,
    reply(id, text) { const done = this.pending.get(id); if (done) { this.pending.delete(id); done(text); } },
  });
  const name = )JS" + jsonString(name) + R"JS(;
  window[name] = (text) => new Promise((resolve) => {
    const id = host.next++;
    host.pending.set(id, resolve);
    window.chrome.webview.postMessage(JSON.stringify({ id: id, name: name, text: String(text) }));
  });
})();
)JS";
}

class WebView2Host final : public HostWindow {
 public:
  static Result<std::unique_ptr<WebViewHost>> Create(const WebViewOptions& options) {
    std::unique_ptr<WebView2Host> host(new WebView2Host());
    if (auto st = host->start(options); !st) return std::unexpected(st.error());
    return std::unique_ptr<WebViewHost>(std::move(host));
  }

  ~WebView2Host() override { WebView2Host::releaseContent(); }

  Status Bind(std::string_view name, BoundFunction fn) override {
    bindings_[std::string(name)] = std::move(fn);
    return Init(bindingShim(name));
  }
  Status Init(std::string_view script) override {
    if (!webview_) return Fail("page released");
    auto done = new ScriptAdded();
    const HRESULT hr = webview_->AddScriptToExecuteOnDocumentCreated(platform::ToUtf16Lossy(script).c_str(), done);
    done->Release();
    if (FAILED(hr)) return hrFail(hr, "add document script");
    return {};
  }
  Status SetHtml(std::string_view html) override {
    if (!webview_) return Fail("page released");
    const HRESULT hr = webview_->NavigateToString(platform::ToUtf16Lossy(html).c_str());
    if (FAILED(hr)) return hrFail(hr, "load page");
    return {};
  }
  Status Eval(std::string_view script) override {
    if (!webview_) return Fail("page released");
    auto done = new ScriptExecuted();
    const HRESULT hr = webview_->ExecuteScript(platform::ToUtf16Lossy(script).c_str(), done);
    done->Release();
    if (FAILED(hr)) return hrFail(hr, "run script");
    return {};
  }

 protected:
  void layoutContent() override {
    if (!controller_) return;
    RECT r{};
    GetClientRect(NativeHandle(), &r);
    controller_->put_Bounds(r);
  }
  void focusContent() override {
    if (controller_) controller_->MoveFocus(wv2::kMoveFocusProgrammatic);
  }
  void releaseContent() override {
    if (webview_ && messageToken_.value) webview_->remove_WebMessageReceived(messageToken_);
    messageToken_ = {};
    webview_.reset();
    if (controller_) controller_->Close();
    controller_.reset();
    environment_.reset();
    com_.reset();  // COM ends on the thread that started it: this runs on the window thread
  }

 private:
  WebView2Host() = default;

  Status start(const WebViewOptions& options) {
    com_ = std::make_unique<platform::ComApartment>(COINIT_APARTMENTTHREADED);
    if (!com_->ok() && com_->result() != RPC_E_CHANGED_MODE) return hrFail(com_->result(), "initialise COM");
    auto runtime = wv2::FindInstalledRuntime();
    if (!runtime) return std::unexpected(runtime.error());
    auto createEnvironment = wv2::LoadRuntimeClient(*runtime);
    if (!createEnvironment) return std::unexpected(createEnvironment.error());
    LogInfo("webview2: runtime found", {{"version", runtime->version}, {"path", runtime->clientDll}});

    if (auto st = createWindow(options); !st) return st;

    bool envDone = false;
    HRESULT envResult = E_FAIL;
    auto onEnvironment = [&](HRESULT hr, wv2::ICoreWebView2Environment* env) -> HRESULT {
      envResult = hr;
      if (SUCCEEDED(hr) && env) {
        env->AddRef();
        environment_.reset(env);
      }
      envDone = true;
      return S_OK;
    };
    auto envHandler = new EnvironmentCompleted<decltype(onEnvironment)>(onEnvironment);
    const std::wstring folder = platform::ToUtf16Lossy(options.userDataFolder);
    HRESULT hr = (*createEnvironment)(true, 0, folder.empty() ? nullptr : folder.c_str(), nullptr, envHandler);
    if (FAILED(hr)) {
      envHandler->Release();
      return hrFail(hr, "create WebView2 environment");
    }
    const bool envArrived = pumpUntil(envDone);
    envHandler->Release();
    if (!envArrived) return Fail("create WebView2 environment: interrupted");
    if (FAILED(envResult) || !environment_) return hrFail(envResult, "create WebView2 environment");

    bool ctlDone = false;
    HRESULT ctlResult = E_FAIL;
    auto onController = [&](HRESULT h, wv2::ICoreWebView2Controller* controller) -> HRESULT {
      ctlResult = h;
      if (SUCCEEDED(h) && controller) {
        controller->AddRef();
        controller_.reset(controller);
      }
      ctlDone = true;
      return S_OK;
    };
    auto ctlHandler = new ControllerCompleted<decltype(onController)>(onController);
    hr = environment_->CreateCoreWebView2Controller(NativeHandle(), ctlHandler);
    if (FAILED(hr)) {
      ctlHandler->Release();
      return hrFail(hr, "create WebView2 controller");
    }
    const bool ctlArrived = pumpUntil(ctlDone);
    ctlHandler->Release();
    if (!ctlArrived) return Fail("create WebView2 controller: interrupted");
    if (FAILED(ctlResult) || !controller_) return hrFail(ctlResult, "create WebView2 controller");

    if (FAILED(hr = controller_->get_CoreWebView2(webview_.put())) || !webview_) return hrFail(hr, "get WebView2");
    if (ComPtr<wv2::ICoreWebView2Settings> settings; SUCCEEDED(webview_->get_Settings(settings.put())) && settings) {
      settings->put_IsScriptEnabled(TRUE);
      settings->put_IsWebMessageEnabled(TRUE);
      settings->put_AreDevToolsEnabled(options.debug ? TRUE : FALSE);
      settings->put_AreDefaultContextMenusEnabled(options.debug ? TRUE : FALSE);
    }
    auto onMessage = [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
      if (args) received(*args);
      return S_OK;
    };
    auto messageHandler = new MessageReceived<decltype(onMessage)>(onMessage);
    hr = webview_->add_WebMessageReceived(messageHandler, &messageToken_);
    messageHandler->Release();
    if (FAILED(hr)) return hrFail(hr, "listen for page messages");
    controller_->put_IsVisible(TRUE);
    layoutContent();
    if (options.autoFocus) focusContent();
    return {};
  }

  // A page call: checked here, answered through the dispatch queue so the runtime's callback
  // returns at once (the call may open a dialog with a loop of its own).
  void received(wv2::ICoreWebView2WebMessageReceivedEventArgs& args) {
    LPWSTR rawSource = nullptr;
    if (FAILED(args.get_Source(&rawSource))) return;
    const std::string source = takeCoString(rawSource);
    if (source != platform::ToUtf8Lossy(kPageSource)) {
      LogWarn("webview2: message from a foreign document ignored", {{"source", source}});
      return;
    }
    LPWSTR rawText = nullptr;
    if (FAILED(args.TryGetWebMessageAsString(&rawText))) return;
    const std::string text = takeCoString(rawText);
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || !message["id"].is_number_integer() || !message["name"].is_string() ||
        !message["text"].is_string()) {
      return;
    }
    const std::int64_t id = message["id"].get<std::int64_t>();
    auto binding = bindings_.find(message["name"].get<std::string>());
    if (binding == bindings_.end()) return;
    (void)Dispatch([this, id, fn = binding->second, request = message["text"].get<std::string>()] {
      const std::string reply = fn(request);
      (void)Eval(fmt::format("window.__halvexHost && window.__halvexHost.reply({}, {})", id, jsonString(reply)));
    });
  }

  std::unique_ptr<platform::ComApartment> com_;
  ComPtr<wv2::ICoreWebView2Environment> environment_;
  ComPtr<wv2::ICoreWebView2Controller> controller_;
  ComPtr<wv2::ICoreWebView2> webview_;
  wv2::EventRegistrationToken messageToken_{};
  std::map<std::string, BoundFunction, std::less<>> bindings_;
};

}  // namespace

Result<std::unique_ptr<WebViewHost>> CreateWebView2Host(const WebViewOptions& options) {
  return WebView2Host::Create(options);
}

}  // namespace halvex::ui
