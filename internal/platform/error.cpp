#include "platform/error.h"

#include <windows.h>

#include "platform/utf.h"

namespace halvex::platform {

namespace {

// FormatMessageW's text for a code, without the trailing CRLF and full stop spacing it appends;
// empty when the system has none.
std::string systemMessage(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    text = ToUtf8Lossy(std::wstring_view(buffer, n));
  }
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

Error Error::FromWin32(std::uint32_t code, std::string_view action) {
  std::string text = systemMessage(code);
  if (text.empty()) text = fmt::format("error {}", code);
  if (!action.empty()) text = fmt::format("{}: {}", action, text);
  const bool notFound =
      code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_SERVICE_DOES_NOT_EXIST;
  return WithCode({SystemCode::Domain::Win32, code}, std::move(text), notFound ? Kind::NotFound : Kind::None);
}

std::uint32_t LastErrorCode() noexcept { return GetLastError(); }

Error Error::LastWin32(std::string_view action) { return FromWin32(LastErrorCode(), action); }

Error Error::FromHResult(std::int32_t hr, std::string_view action) {
  const auto code = static_cast<std::uint32_t>(hr);
  const std::string system = systemMessage(code);
  std::string text = system.empty() ? fmt::format("HRESULT 0x{:08X}", code) : fmt::format("{} (0x{:08X})", system, code);
  if (!action.empty()) text = fmt::format("{}: {}", action, text);
  return WithCode({SystemCode::Domain::HResult, code}, std::move(text));
}

Error Error::WithCode(SystemCode code, std::string text, Kind kind) {
  Error e(std::move(text), kind);
  e.code_ = code;
  return e;
}

Error Error::Wrap(Error cause, std::string_view prefix) {
  std::string text = prefix.empty() ? cause.text_ : fmt::format("{}: {}", prefix, cause.text_);
  return WrapText(std::move(cause), std::move(text));
}

Error Error::WrapText(Error cause, std::string text) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::optional<std::uint32_t> Error::innermost(SystemCode::Domain domain) const noexcept {
  std::optional<std::uint32_t> code;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ && e->code_->domain == domain) code = e->code_->value;
  }
  return code;
}

std::optional<std::uint32_t> Error::Win32Code() const noexcept { return innermost(SystemCode::Domain::Win32); }

std::optional<std::int32_t> Error::HResult() const noexcept {
  auto code = innermost(SystemCode::Domain::HResult);
  if (!code) return std::nullopt;
  return static_cast<std::int32_t>(*code);
}

std::optional<std::uint32_t> Error::NtStatus() const noexcept { return innermost(SystemCode::Domain::NtStatus); }

bool Error::Is(Kind kind) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

const Error& Error::Root() const noexcept {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace halvex::platform
