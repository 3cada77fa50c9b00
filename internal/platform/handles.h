// Small owners for Windows resources: one template, one alias per kind of resource.
// The traits decide what "empty" means (null for most handles, INVALID_HANDLE_VALUE for files)
// and how the resource is released. reset() releases the old value before storing a new one;
// release() hands ownership away and should only be called once the receiver has taken it.
#pragma once

#include <windows.h>
#include <winsvc.h>
#include <objbase.h>

#include <utility>

namespace halvex::platform {

template <class Traits>
class UniqueResource {
 public:
  using value_type = typename Traits::type;

  UniqueResource() noexcept = default;
  explicit UniqueResource(value_type v) noexcept : value_(v) {}
  ~UniqueResource() { reset(); }

  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  value_type get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::empty(); }

  void reset(value_type v = Traits::empty()) noexcept {
    if (value_ != Traits::empty()) Traits::close(value_);
    value_ = v;
  }
  [[nodiscard]] value_type release() noexcept { return std::exchange(value_, Traits::empty()); }
  // For out-parameters: releases the current value and gives the slot to write into.
  value_type* put() noexcept {
    reset();
    return &value_;
  }

 private:
  value_type value_ = Traits::empty();
};

namespace handle_traits {
struct Kernel {
  using type = HANDLE;
  static type empty() noexcept { return nullptr; }
  static void close(type h) noexcept { CloseHandle(h); }
};
struct File {
  using type = HANDLE;
  static type empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(type h) noexcept { CloseHandle(h); }
};
struct RegistryKey {
  using type = HKEY;
  static type empty() noexcept { return nullptr; }
  static void close(type h) noexcept { RegCloseKey(h); }
};
struct Service {
  using type = SC_HANDLE;
  static type empty() noexcept { return nullptr; }
  static void close(type h) noexcept { CloseServiceHandle(h); }
};
struct LocalMemory {
  using type = HLOCAL;
  static type empty() noexcept { return nullptr; }
  static void close(type h) noexcept { LocalFree(h); }
};
struct Module {
  using type = HMODULE;
  static type empty() noexcept { return nullptr; }
  static void close(type h) noexcept { FreeLibrary(h); }
};
struct Find {
  using type = HANDLE;
  static type empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(type h) noexcept { FindClose(h); }
};
}  // namespace handle_traits

using UniqueHandle = UniqueResource<handle_traits::Kernel>;
using UniqueFile = UniqueResource<handle_traits::File>;
using UniqueHKey = UniqueResource<handle_traits::RegistryKey>;
using UniqueScHandle = UniqueResource<handle_traits::Service>;
using UniqueLocal = UniqueResource<handle_traits::LocalMemory>;
using UniqueModule = UniqueResource<handle_traits::Module>;
using UniqueFind = UniqueResource<handle_traits::Find>;  // FindFirstFileW's search handle

// Owner of a COM interface pointer: Release() on every way out.
template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  explicit ComPtr(T* p) noexcept : p_(p) {}  // takes ownership of an existing reference
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr& o) noexcept : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr& operator=(const ComPtr& o) noexcept {
    if (this != &o) {
      if (o.p_) o.p_->AddRef();
      reset(o.p_);
    }
    return *this;
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset(T* p = nullptr) noexcept {
    if (p_) p_->Release();
    p_ = p;
  }
  T** put() noexcept {
    reset();
    return &p_;
  }
  void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

 private:
  T* p_ = nullptr;
};

// Calls CoUninitialize on scope exit when CoInitializeEx succeeded on this thread.
class ComApartment {
 public:
  explicit ComApartment(DWORD model = COINIT_APARTMENTTHREADED) noexcept;
  ~ComApartment();
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool ok() const noexcept { return SUCCEEDED(hr_); }
  HRESULT result() const noexcept { return hr_; }

 private:
  HRESULT hr_;
};

}  // namespace halvex::platform
