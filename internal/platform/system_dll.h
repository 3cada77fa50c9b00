// Windows functions outside kernel32 are bound by name at first use, from DLLs loaded out of
// the system directory only. An executable that users download and start from their Downloads
// folder must never pick up a planted version.dll, winhttp.dll or bcrypt.dll lying next to it,
// and static imports of DLLs that are not "known DLLs" would do exactly that.
//
//   static SystemFunction<decltype(&WinHttpOpen)> winHttpOpen("winhttp.dll", "WinHttpOpen");
//   if (!winHttpOpen) ...;   // DLL or export missing
//   winHttpOpen(...);
#pragma once

#include <windows.h>

#include <mutex>

namespace halvex::platform {

// LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32; the module stays loaded for the process.
HMODULE LoadSystemLibrary(const wchar_t* dllName);

template <class Fn>
class SystemFunction;

// Specialised on the function pointer type so calls convert their arguments exactly as a
// direct call would (NULL, 0 and friends included).
template <class R, class... Args>
class SystemFunction<R(WINAPI*)(Args...)> {
 public:
  using Fn = R(WINAPI*)(Args...);
  SystemFunction(const wchar_t* dll, const char* name) : dll_(dll), name_(name) {}

  Fn get() const {
    std::call_once(once_, [this] {
      if (HMODULE m = LoadSystemLibrary(dll_)) fn_ = reinterpret_cast<Fn>(GetProcAddress(m, name_));
    });
    return fn_;
  }
  explicit operator bool() const { return get() != nullptr; }

  // Callers check operator bool first where the function may be missing.
  R operator()(Args... args) const { return get()(args...); }

 private:
  const wchar_t* dll_;
  const char* name_;
  mutable std::once_flag once_;
  mutable Fn fn_ = nullptr;
};

}  // namespace halvex::platform
