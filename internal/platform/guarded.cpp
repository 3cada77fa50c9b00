#include "platform/guarded.h"

#include <windows.h>

#include <atomic>
#include <new>

namespace halvex::platform {

namespace {

// Before the logger exists a fault still reaches whoever watches standard error. Written with
// WriteFile on the raw handle: no allocation, no C runtime stream state.
void reportToStandardError(std::string_view where, std::string_view what) noexcept {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  auto put = [h](std::string_view s) {
    DWORD written = 0;
    WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
  };
  put("fault in ");
  put(where);
  put(": ");
  put(what);
  put("\n");
}

std::atomic<FaultReporter> g_reporter{nullptr};

}  // namespace

FaultReporter SetFaultReporter(FaultReporter reporter) noexcept { return g_reporter.exchange(reporter); }

void ReportFault(std::string_view where, std::string_view what) noexcept {
  if (FaultReporter r = g_reporter.load()) {
    r(where, what);
    return;
  }
  reportToStandardError(where, what);
}

std::string DescribeCurrentException() noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return "unhandled exception: out of memory";
    } catch (const std::exception& e) {
      return std::string("unhandled exception: ") + e.what();
    } catch (...) {
      return "unhandled exception of unknown type";
    }
  } catch (...) {
    // Building the text itself failed (no memory left): a fixed text needs none.
    return {};
  }
}

}  // namespace halvex::platform
