// The free logging functions: they reach the logger that Init installed, and before that write
// plain text lines to standard error (what the platform's default logger would do), so a record
// made before Init is not silently lost when a console is attached.
#include "logging/log.h"

#include <cstdio>
#include <mutex>
#include <span>

#include "logging/logger.h"
#include "platform/text.h"

namespace halvex::logging {

std::string LogValue::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      v_);
}

namespace {

bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view s) { out += needsQuotes(s) ? platform::QuoteText(s) : std::string(s); }

// "2024/03/05 14:07:09 INFO msg key=value"
void logToStandardError(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) {
  const std::string stamp = logging::FormatTimeRFC3339(std::chrono::system_clock::now());
  std::string line = stamp.substr(0, 4) + "/" + stamp.substr(5, 2) + "/" + stamp.substr(8, 2) + " " +
                     stamp.substr(11, 8) + " " + logging::LevelText(static_cast<int>(level)) + " ";
  line += msg;
  for (const auto& a : attrs) {
    line += ' ';
    line += logging::AttrKey(a.key);
    line += '=';
    appendValue(line, a.value.Text());
  }
  line += '\n';
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  const std::span<const LogAttr> list(attrs.begin(), attrs.size());
  if (auto* logger = logging::DefaultLogger()) {
    logger->Log(level, msg, list);
  } else {
    logToStandardError(level, msg, list);
  }
}

}  // namespace halvex::logging
