#include "platform/hidden_cmd.h"

#include <memory>
#include <utility>

#include "platform/file.h"
#include "platform/guarded.h"
#include "platform/handles.h"
#include "platform/system_thread.h"
#include "platform/utf.h"

namespace halvex::platform {

namespace {

bool hasSeparator(std::wstring_view s) { return s.find_first_of(L"\\/:") != std::wstring_view::npos; }

// A bare program name ("taskkill.exe", "powershell") is looked up in the folders of PATH only.
// CreateProcessW would search the folder this executable was started from and the current
// directory first, where a download folder may hold a planted "taskkill.exe".
Result<std::wstring> resolveProgram(const std::string& program) {
  auto wprogram = ToUtf16(program);
  if (!wprogram) return Wrapf(wprogram.error(), "exec: {}", program);
  if (wprogram->empty()) return Fail("exec: no program given");
  if (hasSeparator(*wprogram)) return *wprogram;

  std::vector<std::wstring> names{*wprogram};
  if (wprogram->find(L'.') == std::wstring::npos) names.push_back(*wprogram + L".exe");

  const std::wstring path = ToUtf16Lossy(Getenv("PATH"));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    // Relative entries ("." or empty) would again mean the current directory.
    const bool absolute = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                          (dir.size() >= 2 && dir[0] == L'\\' && dir[1] == L'\\');
    if (!absolute) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const auto& name : names) {
      const std::wstring candidate = dir + name;
      const DWORD attrs = GetFileAttributesW(candidate.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
    }
  }
  return Failf("exec: \"{}\": executable file not found in %PATH%", program);
}

// The first element follows the program-name rule of CommandLineToArgvW: quotes only group,
// backslashes are literal. A path never contains a quote, so quoting is enough.
void appendProgram(std::wstring& out, std::wstring_view program) {
  if (!program.empty() && program.find_first_of(L" \t") == std::wstring_view::npos) {
    out += program;
    return;
  }
  out += L'"';
  out += program;
  out += L'"';
}

// Later elements: quoted when empty or holding white space or quotes; inside quotes a run of
// backslashes is doubled when a quote (escaped or closing) follows it, a quote is escaped.
void appendArgument(std::wstring& out, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    out += arg;
    return;
  }
  out += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
}

// Reads a pipe to its end on a thread of its own, so a child that fills one pipe while we
// wait on the other (or on its exit) never blocks.
class PipeReader {
 public:
  explicit PipeReader(UniqueHandle pipe) : pipe_(std::move(pipe)) {}
  ~PipeReader() { join(); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  Status start() {
    auto thread = SystemThread::Start("hidden process output reader", [this] { run(); });
    if (!thread) return std::unexpected(thread.error());
    thread_ = std::move(*thread);
    return {};
  }
  // Releases a read that is still blocked because a grandchild holds the pipe's other end.
  void abandon() { CancelIoEx(pipe_.get(), nullptr); }
  void join() { thread_.Join(); }
  std::string take() { return std::move(text_); }

 private:
  void run() {
    char buffer[8192];
    bool keep = true;
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(pipe_.get(), buffer, sizeof buffer, &n, nullptr)) break;  // broken pipe: the end
      // Without memory for more text the child must still be able to write: the rest is read
      // and dropped.
      if (keep) keep = Guarded("hidden process output", false, [&] {
        text_.append(buffer, n);
        return true;
      });
    }
  }

  UniqueHandle pipe_;
  std::string text_;
  SystemThread thread_;
};

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;  // inheritable: handed to the child
};

Result<Pipe> makePipe() {
  Pipe p;
  if (!CreatePipe(p.read.put(), p.write.put(), nullptr, 0)) return FailWin32("create output pipe");
  if (!SetHandleInformation(p.write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return FailWin32("create output pipe");
  }
  return p;
}

Result<UniqueHandle> openNulForInput() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FailWin32("open NUL");
  return UniqueHandle(h);
}

// PROC_THREAD_ATTRIBUTE_HANDLE_LIST: the child inherits these handles and no other.
class HandleListAttribute {
 public:
  HandleListAttribute() = default;
  ~HandleListAttribute() {
    if (initialized_) DeleteProcThreadAttributeList(list());
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;

  Status init(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return FailWin32("process attributes");
    initialized_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return FailWin32("process attributes");
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::vector<HANDLE> handles_;  // must outlive CreateProcessW
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

// How long a child that was killed because its context ended may take to go before it is left
// behind; TerminateProcess takes effect within moments, so this only guards against a child
// that cannot be ended at all.
constexpr DWORD kKillGraceMs = 1000;

// Waits until the child ends or, with a context, until the context ends, whichever comes first;
// true when it was the context (the child has then been killed). Without a context the wait is
// the child's alone.
Result<bool> waitForChild(HANDLE process, const std::optional<Context>& ctx) {
  if (!ctx) {
    if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED) return FailWin32("wait");
    return false;
  }
  UniqueHandle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ended) return FailWin32("wait");
  DWORD result = WAIT_FAILED;
  std::uint32_t code = 0;
  {
    CancelRegistration onDone = ctx->OnDone([h = ended.get()] { SetEvent(h); });
    const HANDLE both[] = {process, ended.get()};
    result = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (result == WAIT_FAILED) code = LastErrorCode();
  }  // the callback no longer runs: the event may go
  if (result == WAIT_OBJECT_0) return false;  // the child's own end wins when both happened
  if (result != WAIT_OBJECT_0 + 1) return FailWin32Code(code, "wait");
  (void)TerminateProcess(process, 1);
  (void)WaitForSingleObject(process, kKillGraceMs);
  return true;
}

}  // namespace

ProcessAttributes HiddenCmdAttr() {
  return ProcessAttributes{STARTF_USESHOWWINDOW, SW_HIDE, CREATE_NO_WINDOW};
}

HiddenCommand HiddenCmd(std::string program, std::vector<std::string> args) {
  HiddenCommand cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

HiddenCommand HiddenCmdContext(const Context& ctx, std::string program, std::vector<std::string> args) {
  HiddenCommand cmd = HiddenCmd(std::move(program), std::move(args));
  cmd.context = ctx;
  return cmd;
}

std::wstring BuildCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line;
  appendProgram(line, ToUtf16Lossy(program));
  for (const auto& arg : args) {
    line += L' ';
    appendArgument(line, ToUtf16Lossy(arg));
  }
  return line;
}

namespace {

// What CreateProcessW needs, checked before anything is started.
struct Launch {
  std::wstring application;
  std::wstring commandLine;
  std::wstring workingDir;  // empty: the current directory
};

Result<Launch> prepareLaunch(const HiddenCommand& cmd) {
  for (const auto& arg : cmd.args) {
    if (auto ok = ToUtf16(arg); !ok) return Wrapf(ok.error(), "exec {}", cmd.program);
  }
  auto application = resolveProgram(cmd.program);
  if (!application) return std::unexpected(application.error());
  Launch launch{std::move(*application), BuildCommandLine(cmd.program, cmd.args), {}};
  if (!cmd.workingDir.empty()) {
    auto w = ToUtf16(cmd.workingDir);
    if (!w) return Wrapf(w.error(), "exec {}: working directory", cmd.program);
    launch.workingDir = std::move(*w);
  }
  return launch;
}

}  // namespace

Result<CommandOutput> RunHidden(const HiddenCommand& cmd) {
  if (cmd.context) {
    if (auto err = cmd.context->Err()) return std::unexpected(*err);
  }
  auto launch = prepareLaunch(cmd);
  if (!launch) return std::unexpected(launch.error());
  std::wstring& commandLine = launch->commandLine;
  const std::wstring& workingDir = launch->workingDir;
  const std::wstring& application = launch->application;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = cmd.attributes.startupFlags;
  si.StartupInfo.wShowWindow = cmd.attributes.showWindow;

  // The child's ends of the pipes and of NUL; ours are closed as soon as the child has its own.
  UniqueHandle stdinNul;
  std::optional<Pipe> outPipe, errPipe;
  HandleListAttribute inherit;
  const bool capture = cmd.capture != OutputCapture::None;
  if (capture) {
    auto nul = openNulForInput();
    if (!nul) return Wrapf(nul.error(), "exec {}", cmd.program);
    stdinNul = std::move(*nul);
    auto out = makePipe();
    if (!out) return Wrapf(out.error(), "exec {}", cmd.program);
    outPipe = std::move(*out);
    std::vector<HANDLE> handles{stdinNul.get(), outPipe->write.get()};
    HANDLE errHandle = outPipe->write.get();  // combined: both streams into one pipe, in order
    if (cmd.capture == OutputCapture::Separate) {
      auto err = makePipe();
      if (!err) return Wrapf(err.error(), "exec {}", cmd.program);
      errPipe = std::move(*err);
      errHandle = errPipe->write.get();
      handles.push_back(errHandle);
    }
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = stdinNul.get();
    si.StartupInfo.hStdOutput = outPipe->write.get();
    si.StartupInfo.hStdError = errHandle;
    if (auto st = inherit.init(std::move(handles)); !st) return Wrapf(st.error(), "exec {}", cmd.program);
    si.lpAttributeList = inherit.list();
    si.StartupInfo.cb = sizeof si;
  }

  PROCESS_INFORMATION pi{};
  const DWORD flags = cmd.attributes.creationFlags | CREATE_UNICODE_ENVIRONMENT |
                      (capture ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, capture ? TRUE : FALSE, flags,
                      nullptr, workingDir.empty() ? nullptr : workingDir.c_str(), &si.StartupInfo, &pi)) {
    return FailWin32f("exec {}", cmd.program);
  }
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  stdinNul.reset();

  std::unique_ptr<PipeReader> outReader, errReader;
  Status readers;
  if (outPipe) {
    outPipe->write.reset();
    outReader = std::make_unique<PipeReader>(std::move(outPipe->read));
    readers = outReader->start();
  }
  if (errPipe) {
    errPipe->write.reset();
    errReader = std::make_unique<PipeReader>(std::move(errPipe->read));
    if (readers) readers = errReader->start();
  }

  bool killed = false;
  if (!readers) {
    // Without a reader the child could block on a full pipe forever.
    killed = TerminateProcess(process.get(), 1) != FALSE;
  }
  auto waited = waitForChild(process.get(), cmd.context);
  const bool contextEnded = waited && *waited;
  if (!waited) (void)TerminateProcess(process.get(), 1);
  if (!waited || contextEnded || killed) {
    if (outReader) outReader->abandon();
    if (errReader) errReader->abandon();
  }
  if (outReader) outReader->join();
  if (errReader) errReader->join();

  if (!readers) return Wrapf(readers.error(), "exec {}", cmd.program);
  if (!waited) return Wrapf(waited.error(), "exec {}", cmd.program);
  CommandOutput result;
  if (contextEnded) {
    Error err = *cmd.context->Err();  // the context ended, so it says why
    if (!cmd.keepOutputWhenKilled) return std::unexpected(std::move(err));
    result.killed = std::move(err);
  }

  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return FailWin32f("exec {}: exit code", cmd.program);
  result.exitCode = code;
  if (cmd.capture == OutputCapture::Combined && outReader) result.combined = outReader->take();
  if (cmd.capture == OutputCapture::Separate) {
    if (outReader) result.stdoutText = outReader->take();
    if (errReader) result.stderrText = errReader->take();
  }
  return result;
}

Result<std::uint32_t> StartHidden(const HiddenCommand& cmd) {
  auto launch = prepareLaunch(cmd);
  if (!launch) return std::unexpected(launch.error());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = cmd.attributes.startupFlags;
  si.wShowWindow = cmd.attributes.showWindow;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(launch->application.c_str(), launch->commandLine.data(), nullptr, nullptr, FALSE,
                      cmd.attributes.creationFlags | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      launch->workingDir.empty() ? nullptr : launch->workingDir.c_str(), &si, &pi)) {
    return FailWin32(fmt::format("exec {}", cmd.program));
  }
  UniqueHandle process(pi.hProcess);  // released here: the child runs on by itself
  UniqueHandle thread(pi.hThread);
  return static_cast<std::uint32_t>(pi.dwProcessId);
}

}  // namespace halvex::platform
