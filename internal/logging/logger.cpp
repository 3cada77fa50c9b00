#include "logging/logger.h"

#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/guarded.h"
#include "platform/paths.h"
#include "platform/utf.h"

namespace halvex::logging {

namespace {

constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;  // 100 ns ticks since 1601
constexpr int kMaxNameAttempts = 100;

struct LocalTime {
  SYSTEMTIME wall{};
  int offsetMinutes = 0;  // local minus UTC
};

// Splits whole seconds since the Unix epoch into the local wall clock and its offset, with the
// time zone rules that applied at that moment (daylight saving included).
LocalTime toLocal(std::int64_t unixSeconds) {
  LocalTime out;
  const std::uint64_t ticks = static_cast<std::uint64_t>(unixSeconds * 10000000LL + kUnixEpochAsFileTime);
  FILETIME utcFt{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  if (!FileTimeToSystemTime(&utcFt, &utc)) return out;
  out.wall = utc;
  SYSTEMTIME local{};
  FILETIME localFt{};
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) || !SystemTimeToFileTime(&local, &localFt)) {
    return out;  // no zone information: report UTC honestly as +00:00
  }
  const std::uint64_t localTicks = (static_cast<std::uint64_t>(localFt.dwHighDateTime) << 32) | localFt.dwLowDateTime;
  const std::int64_t diffSeconds =
      (static_cast<std::int64_t>(localTicks) - static_cast<std::int64_t>(ticks)) / 10000000LL;
  out.wall = local;
  out.offsetMinutes = static_cast<int>(diffSeconds / 60);
  return out;
}

std::pair<std::int64_t, std::int64_t> splitSeconds(std::chrono::system_clock::time_point t) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000LL;
  std::int64_t frac = ns % 1000000000LL;
  if (frac < 0) {
    frac += 1000000000LL;
    --secs;
  }
  return {secs, frac};
}

std::string jsonString(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonValue(const LogValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return jsonString(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity; keep the information as text rather than lose the line.
          if (!std::isfinite(x)) return jsonString(fmt::format("{}", x));
          return nlohmann::json(x).dump();
        } else {
          return std::to_string(x);
        }
      },
      v.value());
}

std::atomic<Logger*> g_default{nullptr};

}  // namespace

std::string LevelText(int level) {
  struct Named {
    int value;
    const char* text;
  };
  static constexpr Named kLevels[] = {{8, "ERROR"}, {4, "WARN"}, {0, "INFO"}, {-4, "DEBUG"}};
  for (const auto& n : kLevels) {
    if (level == n.value) return n.text;
  }
  // In-between levels are named after the level below them, like "INFO+2".
  for (const auto& n : kLevels) {
    if (level > n.value) return fmt::format("{}+{}", n.text, level - n.value);
  }
  return fmt::format("DEBUG{}", level - (-4));
}

std::string FormatTimeRFC3339(std::chrono::system_clock::time_point t) {
  const auto [secs, frac] = splitSeconds(t);
  const LocalTime lt = toLocal(secs);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.wall.wYear, lt.wall.wMonth, lt.wall.wDay,
                                lt.wall.wHour, lt.wall.wMinute, lt.wall.wSecond);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  const int off = lt.offsetMinutes;
  const int absOff = off < 0 ? -off : off;
  out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', absOff / 60, absOff % 60);
  return out;
}

std::string AttrKey(std::string_view key) {
  if (key == "time" || key == "level" || key == "msg") return "attr_" + std::string(key);
  return std::string(key);
}

std::string FormatJSONLine(const Record& r) {
  std::string line = "{\"time\":";
  line += jsonString(FormatTimeRFC3339(r.Time));
  line += ",\"level\":";
  line += jsonString(LevelText(static_cast<int>(r.Level)));
  line += ",\"msg\":";
  line += jsonString(r.Message);
  for (const auto& a : r.Attrs) {
    line += ',';
    line += jsonString(AttrKey(a.key));
    line += ':';
    line += jsonValue(a.value);
  }
  line += '}';
  return line;
}

std::string LogFileName(std::chrono::system_clock::time_point t, int suffix) {
  const LocalTime lt = toLocal(splitSeconds(t).first);
  std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", lt.wall.wYear, lt.wall.wMonth, lt.wall.wDay,
                                  lt.wall.wHour, lt.wall.wMinute, lt.wall.wSecond);
  if (suffix >= 2) stamp += fmt::format("-{}", suffix);
  return fmt::format("tessor-toolbox-{}.log", stamp);
}

Status JsonLinesWriter::Write(const Record& r) {
  std::string line = FormatJSONLine(r);
  line += '\n';
  std::lock_guard lock(mu_);
  if (!file_) return Fail("log file is closed");
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(file_.get(), p, static_cast<DWORD>(left), &written, nullptr)) return FailWin32("write log file");
    if (written == 0) return Fail("write log file: nothing written");
    p += written;
    left -= written;
  }
  return {};
}

void JsonLinesWriter::Close() {
  std::lock_guard lock(mu_);
  if (!file_) return;
  FlushFileBuffers(file_.get());
  file_.reset();
}

Status multiHandler::Handle(const Record& r) {
  std::map<std::string, std::string> attrs;
  for (const auto& a : r.Attrs) attrs.insert_or_assign(AttrKey(a.key), a.value.Text());
  ring.push(r.Time, static_cast<int>(r.Level), std::string(r.Message), std::move(attrs));
  if (file) (void)file->Write(r);  // a failed write loses this line, nothing more
  return {};
}

namespace {

// Creates a new log file and never opens an existing one: a file of the same name belongs to
// another process that started in the same second (or to an earlier run), and truncating it
// would destroy that log. The next free name "-2", "-3", ... is taken instead.
std::unique_ptr<JsonLinesWriter> createLogFile(std::string_view directory,
                                               std::chrono::system_clock::time_point openedAt,
                                               std::string& pathOut) {
  if (directory.empty()) return nullptr;
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    const std::string path = platform::PathJoin(directory, LogFileName(openedAt, attempt));
    auto wide = platform::ToUtf16(path);
    if (!wide) return nullptr;
    platform::UniqueFile file(CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      pathOut = path;
      return std::make_unique<JsonLinesWriter>(std::move(file));
    }
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return nullptr;
  }
  return nullptr;
}

}  // namespace

Logger::Logger(std::string_view directory, std::chrono::system_clock::time_point openedAt)
    : logFile_(createLogFile(directory, openedAt, path_)), handler_(ring_, logFile_.get()) {}

Logger::~Logger() { Close(); }

void Logger::Log(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) {
  if (!handler_.Enabled(level)) return;
  (void)handler_.Handle(Record{std::chrono::system_clock::now(), level, msg, attrs});
}

void Logger::Close() {
  if (logFile_) logFile_->Close();
}

namespace {

// Faults caught at the walls to Windows (platform/guarded.h) become error records.
void logFault(std::string_view where, std::string_view what) noexcept {
  try {
    LogError("unhandled failure", {{"where", where}, {"err", what}});
  } catch (...) {
    // Nothing is left to report with.
  }
}

}  // namespace

Logger& Init() {
  static Logger* const logger = [] {
    // Deliberately never destroyed: workers may still log while the process ends.
    auto* l = new Logger(platform::TempDirectory());
    g_default.store(l, std::memory_order_release);
    platform::SetFaultReporter(&logFault);
    return l;
  }();
  return *logger;
}

Logger* DefaultLogger() { return g_default.load(std::memory_order_acquire); }

}  // namespace halvex::logging
