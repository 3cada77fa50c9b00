#include "platform/system_dll.h"

namespace halvex::platform {

HMODULE LoadSystemLibrary(const wchar_t* dllName) {
  return LoadLibraryExW(dllName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace halvex::platform
