// The process's logger: every record goes to the in-memory ring (live view in the page) and to
// a JSON-lines file "tessor-toolbox-<yyyyMMdd-HHmmss>.log" in the user's temporary directory.
//
// A run mode calls Init() first and Close() on its way out; everything else logs through the
// free functions of logging/log.h, which reach the logger Init installed. Before Init those
// records go to standard error as plain text lines.
//
// Logger objects can also be made directly over any directory (tests make fresh ones); only
// Init installs one as the process-wide default.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "logging/log.h"
#include "logging/ring.h"
#include "platform/error.h"
#include "platform/handles.h"

namespace halvex::logging {

// One record as the caller made it; attributes keep the caller's order and JSON types.
struct Record {
  std::chrono::system_clock::time_point Time;
  LogLevel Level = LogLevel::Info;
  std::string_view Message;
  std::span<const LogAttr> Attrs;
};

// "DEBUG", "INFO", "WARN", "ERROR"; a level between those reads like "INFO+2".
std::string LevelText(int level);
// RFC 3339 in local time with the numeric local offset, fractional seconds up to nine digits
// with trailing zeros dropped: "2024-03-05T14:07:09.1234+01:00".
std::string FormatTimeRFC3339(std::chrono::system_clock::time_point t);
// One JSON object without the line feed: "time", "level", "msg", then the attributes in order.
std::string FormatJSONLine(const Record& r);
// The key an attribute is written under. "time", "level" and "msg" belong to the record itself:
// an attribute of that name would shadow it for every JSON reader (the last duplicate wins), so
// it is written as "attr_time", "attr_level", "attr_msg" with its value unchanged.
std::string AttrKey(std::string_view key);

// Appends whole lines to an open file; concurrent writers are serialised, each line is written
// as the record is made (nothing is buffered in the process).
class JsonLinesWriter {
 public:
  explicit JsonLinesWriter(platform::UniqueFile file) : file_(std::move(file)) {}
  Status Write(const Record& r);
  // Flushes to disk and closes; later writes are dropped.
  void Close();

 private:
  std::mutex mu_;
  platform::UniqueFile file_;
};

// The sink: every record goes to the ring and, when there is one, to the file.
class multiHandler {
 public:
  multiHandler(Ring& ring, JsonLinesWriter* file) : ring(ring), file(file) {}
  bool Enabled(LogLevel) const { return true; }
  Status Handle(const Record& r);

 private:
  Ring& ring;
  JsonLinesWriter* file;  // none when the log file could not be opened
};

class Logger {
 public:
  // Opens the log file in `directory`, named after `openedAt` in local time. A file of that name
  // left by another process is never touched: the name gets "-2", "-3", ... before ".log". When
  // no file can be created (missing or unwritable directory) the logger feeds only the ring.
  explicit Logger(std::string_view directory,
                  std::chrono::system_clock::time_point openedAt = std::chrono::system_clock::now());
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs);
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
  }

  // Flushes and closes the file; nothing when there is none. Later records still reach the ring.
  void Close();
  // Full path of the log file; empty when none could be opened.
  const std::string& LogFilePath() const { return path_; }
  Ring& LogRing() { return ring_; }

 private:
  Ring ring_;
  std::string path_;
  std::unique_ptr<JsonLinesWriter> logFile_;  // none without a file
  multiHandler handler_;
};

// The name for a log file opened at `t`, with the collision suffix (n >= 2) when given.
std::string LogFileName(std::chrono::system_clock::time_point t, int suffix = 0);

// The process's logger over the user's temporary directory (platform::TempDirectory), created
// by the first call (concurrent first calls create one) and installed as the process-wide
// default; every later call returns the same one.
// It also becomes the fault reporter (platform/guarded.h): a failure caught at a wall to
// Windows is logged as an error "unhandled failure" with "where" and "err".
// It is never destroyed, so threads that still log while the process ends are safe.
Logger& Init();
// The logger Init installed; null before the first Init.
Logger* DefaultLogger();

}  // namespace halvex::logging
