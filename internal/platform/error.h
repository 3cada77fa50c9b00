// Error values that travel up the layers instead of exceptions.
//
// An Error carries the full text the user would see ("create install dir: access is denied")
// and keeps the error it wraps reachable, so callers and tests can ask what went wrong at the
// bottom of the chain without parsing text. Each layer adds a short lower-case prefix naming
// its action: Wrap(cause, "create install dir") or Wrapf(cause, "rename {} → {}", a, b).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace halvex::platform {

class Error {
 public:
  // Optional tag that lets callers recognise a class of failure (like a sentinel error)
  // anywhere in the chain, e.g. "not found" or "cancelled".
  enum class Kind : std::uint8_t {
    None,
    NotFound,
    Cancelled,
    DeadlineExceeded,
    Timeout,
    MalformedAddress,  // an address (URL) that is not one: the caller's input, not a transport failure
  };

  // A code the system gave, kept in its own numbering: a Win32 error (GetLastError, Reg*,
  // SetNamedSecurityInfo), an HRESULT (COM), or an NTSTATUS (CNG).
  struct SystemCode {
    enum class Domain : std::uint8_t { Win32, HResult, NtStatus } domain;
    std::uint32_t value;
  };

  explicit Error(std::string text, Kind kind = Kind::None) : text_(std::move(text)), kind_(kind) {}

  // A Windows error code with its system text: "CreateMutexW: Access is denied."
  static Error FromWin32(std::uint32_t code, std::string_view action = {});
  // GetLastError() read at once; call it directly after the failing API.
  static Error LastWin32(std::string_view action = {});
  // An HRESULT with its system text and the code spelled out, since many COM codes have no
  // text: "CoCreateInstance: Class not registered (0x80040154)", or "action: HRESULT 0x8002802B".
  static Error FromHResult(std::int32_t hr, std::string_view action = {});
  // The caller's own text, with the system's code kept for whoever asks: "SetEntriesInAcl: error 87".
  static Error WithCode(SystemCode code, std::string text, Kind kind = Kind::None);

  // "prefix: cause"
  static Error Wrap(Error cause, std::string_view prefix);
  // A custom layout where the cause's text is placed by the caller; the cause stays reachable.
  static Error WrapText(Error cause, std::string text);

  const std::string& Message() const noexcept { return text_; }
  const Error* Cause() const noexcept { return cause_.get(); }
  Kind GetKind() const noexcept { return kind_; }
  // The code of that numbering recorded anywhere in the chain (the innermost one wins).
  std::optional<std::uint32_t> Win32Code() const noexcept;
  std::optional<std::int32_t> HResult() const noexcept;
  std::optional<std::uint32_t> NtStatus() const noexcept;
  // True when this error or any error it wraps has the kind.
  bool Is(Kind kind) const noexcept;
  // The innermost error of the chain.
  const Error& Root() const noexcept;

 private:
  std::optional<std::uint32_t> innermost(SystemCode::Domain domain) const noexcept;

  std::string text_;
  Kind kind_ = Kind::None;
  std::optional<SystemCode> code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, Error::Kind kind = Error::Kind::None) {
  return std::unexpected(Error(std::move(text), kind));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Wrap(Error cause, std::string_view prefix) {
  return std::unexpected(Error::Wrap(std::move(cause), prefix));
}

template <class... Args>
std::unexpected<Error> Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error::Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> FailWin32(std::string_view action) {
  return std::unexpected(Error::LastWin32(action));
}

// The calling thread's last Windows error code (GetLastError). Formatting a message, allocating
// or logging may overwrite it, so the code is read before anything else happens.
std::uint32_t LastErrorCode() noexcept;

// FailWin32 with a formatted action: the code is read first, the text built afterwards.
//   if (!CreateFileW(...)) return FailWin32f("open {}", path);
template <class... Args>
std::unexpected<Error> FailWin32f(fmt::format_string<Args...> f, Args&&... args) {
  const std::uint32_t code = LastErrorCode();
  return std::unexpected(Error::FromWin32(code, fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> FailWin32Code(std::uint32_t code, std::string_view action) {
  return std::unexpected(Error::FromWin32(code, action));
}

}  // namespace halvex::platform

// The error vocabulary is what every layer speaks, so it is usable unqualified throughout
// the program's namespace: halvex::installer code writes Result<T>, not platform::Result<T>.
namespace halvex {
using platform::Error;
using platform::Fail;
using platform::Failf;
using platform::FailWin32;
using platform::FailWin32Code;
using platform::FailWin32f;
using platform::Result;
using platform::Status;
using platform::Wrap;
using platform::Wrapf;
}  // namespace halvex
