// The wall between our code and Windows: nothing may unwind out of a window procedure, a thread
// procedure, a service handler or a COM callback, because Windows cannot pass a C++ exception on
// and the process would end without a word.
//
//   LRESULT CALLBACK wndProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
//     return platform::Guarded("tray window", LRESULT{0}, [&] { return handle(w, m, wp, lp); });
//   }
//   std::thread([this] { platform::Guarded("output reader", [this] { run(); }); });
//
// An exception that reaches the wall is reported through the process's fault reporter and the
// wall returns its fallback value. Platform code cannot log (logging sits above it), so the
// reporter is a narrow hook: standard error until logging::Init installs the logger's.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace halvex::platform {

// Receives what went wrong and where ("tray window", "output reader"). Must not throw.
using FaultReporter = void (*)(std::string_view where, std::string_view what) noexcept;

// Installs the process-wide reporter; nullptr restores the default (a line on standard error).
// Returns the reporter that was installed before.
FaultReporter SetFaultReporter(FaultReporter reporter) noexcept;

// Hands a fault to the installed reporter. Never throws.
void ReportFault(std::string_view where, std::string_view what) noexcept;

// The text of the exception being handled: what() for a std::exception, a fixed text otherwise.
// Call only inside a catch block.
std::string DescribeCurrentException() noexcept;

// Runs fn; an exception it throws is reported as "unhandled exception" at `where` and
// `fallback` is returned instead.
template <class R, class Fn>
R Guarded(std::string_view where, R fallback, Fn&& fn) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    ReportFault(where, DescribeCurrentException());
  }
  return fallback;
}

// The same for callables that return nothing.
template <class Fn>
  requires std::is_void_v<std::invoke_result_t<Fn>>
void Guarded(std::string_view where, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
    ReportFault(where, DescribeCurrentException());
  }
}

}  // namespace halvex::platform
