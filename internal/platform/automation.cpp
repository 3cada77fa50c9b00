#include "platform/automation.h"

#include <objbase.h>
#include <oleauto.h>

#include <utility>
#include <vector>

#include "platform/utf.h"

namespace halvex::platform {

namespace {

// The error an object raised through DISP_E_EXCEPTION: its own description and code when it
// gives them. The EXCEPINFO strings are freed here.
Error exceptionError(EXCEPINFO& info, std::string_view action) {
  if (info.pfnDeferredFillIn != nullptr) info.pfnDeferredFillIn(&info);
  std::string description;
  if (info.bstrDescription != nullptr) {
    description = ToUtf8Lossy(std::wstring_view(info.bstrDescription, SysStringLen(info.bstrDescription)));
  }
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
  const HRESULT code = FAILED(info.scode) ? info.scode : DISP_E_EXCEPTION;
  Error base = HResultError(code, action);
  while (!description.empty() && (description.back() == '\n' || description.back() == '\r')) description.pop_back();
  if (description.empty()) return base;
  std::string text = fmt::format("{}: {}", action, description);
  return Error::WrapText(std::move(base), std::move(text));
}

Result<DISPID> memberId(IDispatch* object, std::string_view name, std::string_view action) {
  if (object == nullptr) return Failf("{}: no object", action);
  auto wide = ToUtf16(name);
  if (!wide) return Wrap(wide.error(), action);
  LPOLESTR names[] = {wide->data()};
  DISPID id = DISPID_UNKNOWN;
  const HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return std::unexpected(HResultError(hr, action));
  return id;
}

// One IDispatch::Invoke. The arguments are shallow copies in the reverse order Invoke expects;
// they stay owned by the caller's Variants.
Result<Variant> invoke(IDispatch* object, std::string_view name, WORD flags, std::vector<VARIANT> reversedArgs,
                       std::string_view action) {
  auto id = memberId(object, name, action);
  if (!id) return std::unexpected(id.error());
  DISPID namedPut = DISPID_PROPERTYPUT;
  DISPPARAMS params{};
  params.cArgs = static_cast<UINT>(reversedArgs.size());
  params.rgvarg = reversedArgs.empty() ? nullptr : reversedArgs.data();
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    params.cNamedArgs = 1;
    params.rgdispidNamedArgs = &namedPut;
  }
  Variant result;
  EXCEPINFO exception{};
  UINT badArgument = 0;
  const HRESULT hr = object->Invoke(*id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result.put(), &exception,
                                    &badArgument);
  if (hr == DISP_E_EXCEPTION) return std::unexpected(exceptionError(exception, action));
  if (FAILED(hr)) return std::unexpected(HResultError(hr, action));
  return result;
}

}  // namespace

// The code is also spelled out in the text because many automation codes have no system text.
Error HResultError(HRESULT hr, std::string_view action) {
  const auto code = static_cast<std::uint32_t>(hr);
  Error system = Error::FromWin32(code);
  std::string text = system.Message() == fmt::format("error {}", code)
                         ? fmt::format("HRESULT 0x{:08X}", code)
                         : fmt::format("{} (0x{:08X})", system.Message(), code);
  if (!action.empty()) text = fmt::format("{}: {}", action, text);
  return Error::WrapText(std::move(system), std::move(text));
}

Variant::Variant(Variant&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    VariantClear(&v_);
    v_ = other.v_;
    VariantInit(&other.v_);
  }
  return *this;
}

Result<Variant> Variant::String(std::string_view utf8) {
  auto wide = ToUtf16(utf8);
  if (!wide) return std::unexpected(wide.error());
  BSTR text = SysAllocStringLen(wide->data(), static_cast<UINT>(wide->size()));
  if (text == nullptr) return Fail("SysAllocStringLen: out of memory");
  Variant v;
  v.v_.vt = VT_BSTR;
  v.v_.bstrVal = text;
  return v;
}

Variant Variant::Int32(std::int32_t value) {
  Variant v;
  v.v_.vt = VT_I4;
  v.v_.lVal = value;
  return v;
}

Variant Variant::Bool(bool value) {
  Variant v;
  v.v_.vt = VT_BOOL;
  v.v_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

Variant Variant::Dispatch(IDispatch* object) {
  Variant v;
  if (object != nullptr) object->AddRef();
  v.v_.vt = VT_DISPATCH;
  v.v_.pdispVal = object;
  return v;
}

VARIANT* Variant::put() noexcept {
  VariantClear(&v_);
  VariantInit(&v_);
  return &v_;
}

Result<ComPtr<IDispatch>> Variant::TakeDispatch() {
  if (v_.vt == VT_DISPATCH) {
    if (v_.pdispVal == nullptr) return Fail("value is a null object");
    ComPtr<IDispatch> object(v_.pdispVal);  // the variant's reference moves over
    VariantInit(&v_);
    return object;
  }
  if (v_.vt == VT_UNKNOWN) {
    if (v_.punkVal == nullptr) return Fail("value is a null object");
    ComPtr<IDispatch> object;
    const HRESULT hr = v_.punkVal->QueryInterface(IID_IDispatch, object.put_void());
    if (FAILED(hr)) return std::unexpected(HResultError(hr, "QueryInterface IDispatch"));
    put();
    return object;
  }
  return Failf("value is not an object (variant type {})", v_.vt);
}

Result<std::string> Variant::Text() const {
  if (v_.vt != VT_BSTR) return Failf("value is not a string (variant type {})", v_.vt);
  if (v_.bstrVal == nullptr) return std::string();
  return ToUtf8Lossy(std::wstring_view(v_.bstrVal, SysStringLen(v_.bstrVal)));
}

Result<ComPtr<IUnknown>> CreateObject(std::string_view progId) {
  auto wide = ToUtf16(progId);
  if (!wide) return std::unexpected(wide.error());
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(wide->c_str(), &clsid);
  if (FAILED(hr)) return std::unexpected(HResultError(hr, "CLSIDFromProgID"));
  ComPtr<IUnknown> object;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown, object.put_void());
  if (FAILED(hr)) return std::unexpected(HResultError(hr, "CoCreateInstance"));
  return object;
}

Result<ComPtr<IDispatch>> QueryDispatch(const ComPtr<IUnknown>& object) {
  if (!object) return Fail("no object");
  ComPtr<IDispatch> dispatch;
  const HRESULT hr = object->QueryInterface(IID_IDispatch, dispatch.put_void());
  if (FAILED(hr)) return std::unexpected(HResultError(hr, {}));
  return dispatch;
}

Result<Variant> GetProperty(IDispatch* object, std::string_view name) {
  return invoke(object, name, DISPATCH_PROPERTYGET, {}, fmt::format("get {}", name));
}

Status PutProperty(IDispatch* object, std::string_view name, const Variant& value) {
  auto done = invoke(object, name, DISPATCH_PROPERTYPUT, {value.get()}, fmt::format("put {}", name));
  if (!done) return std::unexpected(done.error());
  return {};
}

Status PutTextProperty(IDispatch* object, std::string_view name, std::string_view text) {
  auto value = Variant::String(text);
  if (!value) return Wrapf(value.error(), "put {}", name);
  return PutProperty(object, name, *value);
}

Result<Variant> CallMethod(IDispatch* object, std::string_view name,
                           std::initializer_list<std::reference_wrapper<const Variant>> args) {
  std::vector<VARIANT> reversed;
  reversed.reserve(args.size());
  for (auto it = std::rbegin(args); it != std::rend(args); ++it) reversed.push_back(it->get().get());
  return invoke(object, name, DISPATCH_METHOD, std::move(reversed), fmt::format("call {}", name));
}

}  // namespace halvex::platform
