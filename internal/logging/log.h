// How every module logs: a call to the process-wide default logger with a short lower-case
// message and key/value attributes in the order given.
//
//   LogInfo("install start", {{"dir", dir}, {"port", port}});
//   LogWarn("EnsureAgentBinaryUnlocked: stop service", {{"err", error}});
//
// Errors go under the key "err" and are written as their message. The Agent's root password
// is never passed to a log call.
//
// Records reach the logger installed by logging::Init (logging/logger.h): the in-memory ring
// and the JSON-lines file. Before Init they are written to standard error as text lines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/error.h"

namespace halvex::logging {

enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// An attribute value with its JSON type: text, integer, unsigned integer, real number, flag.
// Errors are kept as their message text (a string in the file).
class LogValue {
 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(const std::string& s) : v_(s) {}
  LogValue(const char* s) : v_(std::string(s ? s : "")) {}
  LogValue(bool b) : v_(b) {}
  LogValue(double d) : v_(d) {}
  LogValue(float d) : v_(static_cast<double>(d)) {}
  LogValue(const Error& e) : v_(e.Message()) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  LogValue(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  LogValue(T i) : v_(static_cast<std::uint64_t>(i)) {}

  const Storage& value() const { return v_; }
  // Plain text form: numbers in decimal, flags as true/false, errors as their message.
  std::string Text() const;

 private:
  Storage v_;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
inline void LogDebug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  Log(LogLevel::Debug, msg, attrs);
}
inline void LogInfo(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  Log(LogLevel::Info, msg, attrs);
}
inline void LogWarn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  Log(LogLevel::Warn, msg, attrs);
}
inline void LogError(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  Log(LogLevel::Error, msg, attrs);
}

}  // namespace halvex::logging

// Every module logs, so the call interface is usable unqualified throughout the program's
// namespace; the logger itself (logging/logger.h) stays in its package.
namespace halvex {
using logging::Log;
using logging::LogAttr;
using logging::LogDebug;
using logging::LogError;
using logging::LogInfo;
using logging::LogLevel;
using logging::LogValue;
using logging::LogWarn;
}  // namespace halvex
