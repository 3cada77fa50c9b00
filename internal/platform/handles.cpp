#include "platform/handles.h"

#include <objbase.h>

namespace halvex::platform {

ComApartment::ComApartment(DWORD model) noexcept : hr_(CoInitializeEx(nullptr, model)) {}

ComApartment::~ComApartment() {
  // S_FALSE (already initialised on this thread) also needs its matching CoUninitialize.
  if (SUCCEEDED(hr_)) CoUninitialize();
}

}  // namespace halvex::platform
