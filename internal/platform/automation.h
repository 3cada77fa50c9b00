// Late-bound COM automation: objects created by ProgID, properties read and written and methods
// called by name through IDispatch. Serves the Windows Firewall objects and WScript.Shell.
//
//   ComApartment com;                                   // the caller owns the apartment
//   auto unknown = CreateObject("WScript.Shell");       // CLSIDFromProgID + CoCreateInstance
//   auto shell = QueryDispatch(*unknown);
//   auto file = Variant::String(path);
//   auto link = CallMethod(shell->get(), "CreateShortcut", {*file});
//   auto object = link->TakeDispatch();
//   PutProperty(object->get(), "TargetPath", *Variant::String(target));
//
// Every failure is an error value whose text names the member ("put Name: ...", "call Add: ...")
// and whose Win32Code() is the HRESULT (for DISP_E_EXCEPTION, the exception's own code when it
// gives one). Every VARIANT is owned by a Variant, which clears it (BSTRs and object references
// included) on every way out.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/handles.h"

namespace halvex::platform {

// Owner of one VARIANT: VariantClear when it goes or is overwritten.
class Variant {
 public:
  Variant() noexcept { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  Variant(Variant&& other) noexcept;
  Variant& operator=(Variant&& other) noexcept;

  // VT_BSTR; fails only on text that is not UTF-8 or when the string cannot be allocated.
  static Result<Variant> String(std::string_view utf8);
  static Variant Int32(std::int32_t value);   // VT_I4
  static Variant Bool(bool value);            // VT_BOOL
  static Variant Dispatch(IDispatch* object); // VT_DISPATCH, holding a reference of its own

  VARTYPE type() const noexcept { return v_.vt; }
  const VARIANT& get() const noexcept { return v_; }
  // Clears the current value and gives the slot for an API to write a result into.
  VARIANT* put() noexcept;

  // The object of a VT_DISPATCH (or VT_UNKNOWN that answers IDispatch) value; ownership of the
  // reference moves to the caller and this variant becomes empty.
  Result<ComPtr<IDispatch>> TakeDispatch();
  // The text of a VT_BSTR value (an empty string for a null BSTR).
  Result<std::string> Text() const;

 private:
  VARIANT v_;
};

// A failed HRESULT as an error: "action: <system text> (0x80020003)"; Win32Code() gives the
// HRESULT. Without an action the text starts with the system text.
Error HResultError(HRESULT hr, std::string_view action = {});

// Creates an object by ProgID ("HNetCfg.FwPolicy2") as an in-process or local server.
// Needs COM initialised on the calling thread.
Result<ComPtr<IUnknown>> CreateObject(std::string_view progId);
// The object's IDispatch interface.
Result<ComPtr<IDispatch>> QueryDispatch(const ComPtr<IUnknown>& object);

Result<Variant> GetProperty(IDispatch* object, std::string_view name);
Status PutProperty(IDispatch* object, std::string_view name, const Variant& value);
// PutProperty with a text value; text that is not UTF-8 fails as "put <name>: ...".
Status PutTextProperty(IDispatch* object, std::string_view name, std::string_view text);
// Arguments in the order the method declares them.
Result<Variant> CallMethod(IDispatch* object, std::string_view name,
                           std::initializer_list<std::reference_wrapper<const Variant>> args = {});

}  // namespace halvex::platform
