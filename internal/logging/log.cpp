// Placeholder sink until the logger (ring + JSON-lines file) lands: records are dropped.
#include "logging/log.h"

namespace halvex {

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

void Log(LogLevel, std::string_view, std::initializer_list<LogAttr>) {}

}  // namespace halvex
