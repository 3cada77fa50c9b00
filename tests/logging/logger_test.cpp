#include "logging/logger.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/guarded.h"
#include "platform/paths.h"
#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex::logging {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(test::ReadTextFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

Clock::time_point unixTime(std::int64_t seconds, std::int64_t nanos = 0) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) +
                                                                        std::chrono::nanoseconds(nanos)));
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

TEST(LogFormat, LevelTexts) {
  const std::pair<int, std::string> cases[] = {
      {-4, "DEBUG"}, {0, "INFO"}, {4, "WARN"}, {8, "ERROR"}, {2, "INFO+2"}, {12, "ERROR+4"}, {-8, "DEBUG-4"},
  };
  for (const auto& [level, text] : cases) EXPECT_EQ(LevelText(level), text) << level;
}

TEST(LogFormat, TimeIsRFC3339WithTrimmedFractionAndLocalOffset) {
  const std::regex shape(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?([+-])(\d{2}):(\d{2})$)");
  struct Case {
    std::int64_t nanos;
    std::string fraction;
  };
  const Case cases[] = {
      {0, ""}, {500000000, ".5"}, {123456789, ".123456789"}, {1000, ".000001"}, {100, ".0000001"},
  };
  // Summer and winter, so a zone with daylight saving is checked with both of its offsets.
  for (std::int64_t seconds : {1709640000LL /* 2024-03-05 12:00Z */, 1721131200LL /* 2024-07-16 12:00Z */}) {
    for (const auto& c : cases) {
      const std::string text = FormatTimeRFC3339(unixTime(seconds, c.nanos));
      SCOPED_TRACE(text);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, shape));
      EXPECT_EQ(m[7].str(), c.fraction);
      // Wall clock minus the offset must be the instant itself.
      const std::int64_t wall = daysFromCivil(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])) * 86400 +
                                std::stoi(m[4]) * 3600 + std::stoi(m[5]) * 60 + std::stoi(m[6]);
      const std::int64_t offset = (m[8] == "-" ? -1 : 1) * (std::stoi(m[9]) * 3600 + std::stoi(m[10]) * 60);
      EXPECT_EQ(wall - offset, seconds);
    }
  }
}

TEST(LogFormat, FileNameIsTheLocalStartTime) {
  const auto t = unixTime(1709640000, 999000000);
  const std::string stamp = FormatTimeRFC3339(t);  // local wall clock of the same instant
  const std::string expected = "tessor-toolbox-" + stamp.substr(0, 4) + stamp.substr(5, 2) + stamp.substr(8, 2) +
                               "-" + stamp.substr(11, 2) + stamp.substr(14, 2) + stamp.substr(17, 2);
  EXPECT_EQ(LogFileName(t), expected + ".log");
  EXPECT_EQ(LogFileName(t, 2), expected + "-2.log");
}

class LoggerFile : public ::testing::Test {
 protected:
  test::TempDir dir_{"halvex-log"};
};

TEST_F(LoggerFile, LinesAreJsonWithKeysInCallerOrderAndTypedValues) {
  Logger logger(dir_.path());
  ASSERT_FALSE(logger.LogFilePath().empty());
  EXPECT_EQ(platform::PathDir(logger.LogFilePath()), platform::CleanPath(dir_.path()));
  EXPECT_TRUE(std::regex_match(platform::PathBase(logger.LogFilePath()), std::regex(R"(tessor-toolbox-\d{8}-\d{6}\.log)")));
  auto sub = logger.LogRing().Subscribe();

  const Error err = Error::Wrap(Error("access is denied"), "open config");
  logger.Log(LogLevel::Debug, "probe: start",
             {{"zeta", "text"},
              {"alpha", 42},
              {"neg", -7},
              {"big", std::numeric_limits<std::uint64_t>::max()},
              {"ratio", 2.5},
              {"pct", 50.0},
              {"ok", true},
              {"err", err}});
  logger.Log(LogLevel::Warn, "quote \" slash \\ line\nbreak Grüße", {{"path", "C:\\Program Files\\Halvex"}});
  logger.Log(LogLevel::Error, "repeated", {{"k", "first"}, {"k", "last"}});

  const auto lines = fileLines(logger.LogFilePath());
  ASSERT_EQ(lines.size(), 3u);
  const auto first = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(keysOf(first), (std::vector<std::string>{"time", "level", "msg", "zeta", "alpha", "neg", "big", "ratio",
                                                     "pct", "ok", "err"}));
  EXPECT_EQ(first["level"], "DEBUG");
  EXPECT_EQ(first["msg"], "probe: start");
  EXPECT_TRUE(first["zeta"].is_string());
  EXPECT_TRUE(first["alpha"].is_number_integer());
  EXPECT_EQ(first["alpha"], 42);
  EXPECT_EQ(first["neg"], -7);
  EXPECT_EQ(first["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(first["ratio"].is_number_float());
  EXPECT_TRUE(first["pct"].is_number_float());
  EXPECT_EQ(first["pct"].get<double>(), 50.0);
  EXPECT_TRUE(first["ok"].is_boolean());
  EXPECT_EQ(first["err"], "open config: access is denied");
  EXPECT_TRUE(std::regex_match(first["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?[+-]\d{2}:\d{2})")));

  const auto second = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(second["level"], "WARN");
  EXPECT_EQ(second["msg"], "quote \" slash \\ line\nbreak Grüße");
  EXPECT_EQ(second["path"], "C:\\Program Files\\Halvex");
  EXPECT_EQ(nlohmann::ordered_json::parse(lines[2])["level"], "ERROR");

  // The ring gets the same records with plain-text attribute values.
  auto e = sub.Queue->TryPop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Level, -4);
  EXPECT_EQ(e->Message, "probe: start");
  EXPECT_EQ(e->Attrs, (std::map<std::string, std::string>{{"zeta", "text"},
                                                          {"alpha", "42"},
                                                          {"neg", "-7"},
                                                          {"big", "18446744073709551615"},
                                                          {"ratio", "2.5"},
                                                          {"pct", "50"},
                                                          {"ok", "true"},
                                                          {"err", "open config: access is denied"}}));
  ASSERT_TRUE(sub.Queue->TryPop());
  e = sub.Queue->TryPop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Attrs.at("k"), "last");
}

TEST_F(LoggerFile, AttributesNeverShadowTheRecordsOwnKeys) {
  Logger logger(dir_.path());
  auto sub = logger.LogRing().Subscribe();
  // What the Wine accommodation once logged: a numeric "level" after the record's own level.
  logger.Log(LogLevel::Warn, "skipped", {{"level", 4}, {"time", "later"}, {"msg", "other"}, {"err", "x"}});

  const auto lines = fileLines(logger.LogFilePath());
  ASSERT_EQ(lines.size(), 1u);
  const auto j = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"time", "level", "msg", "attr_level", "attr_time", "attr_msg", "err"}));
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["msg"], "skipped");
  EXPECT_NE(j["time"], "later");
  EXPECT_EQ(j["attr_level"], 4);
  EXPECT_EQ(j["attr_time"], "later");
  EXPECT_EQ(j["attr_msg"], "other");

  auto e = sub.Queue->TryPop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Level, 4);
  EXPECT_EQ(e->Attrs, (std::map<std::string, std::string>{
                          {"attr_level", "4"}, {"attr_time", "later"}, {"attr_msg", "other"}, {"err", "x"}}));
  EXPECT_EQ(AttrKey("levels"), "levels");
  EXPECT_EQ(AttrKey("Level"), "Level");
}

TEST_F(LoggerFile, SameSecondNeverTruncatesAnotherLog) {
  const auto start = Clock::now();
  // A log left by a process that started in the same second.
  test::WriteTextFile(dir_.file(LogFileName(start)), "{\"msg\":\"earlier process\"}\n");

  Logger first(dir_.path(), start);
  first.Log(LogLevel::Info, "first before");
  Logger second(dir_.path(), start);
  second.Log(LogLevel::Info, "second");
  first.Log(LogLevel::Info, "first after");

  EXPECT_EQ(platform::PathBase(first.LogFilePath()), LogFileName(start, 2));
  EXPECT_EQ(platform::PathBase(second.LogFilePath()), LogFileName(start, 3));
  EXPECT_EQ(test::ReadTextFile(dir_.file(LogFileName(start))), "{\"msg\":\"earlier process\"}\n");
  const auto firstLines = fileLines(first.LogFilePath());
  ASSERT_EQ(firstLines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(firstLines[0])["msg"], "first before");
  EXPECT_EQ(nlohmann::json::parse(firstLines[1])["msg"], "first after");
  const auto secondLines = fileLines(second.LogFilePath());
  ASSERT_EQ(secondLines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(secondLines[0])["msg"], "second");
}

TEST_F(LoggerFile, CloseFlushesAndLaterRecordsReachOnlyTheRing) {
  Logger logger(dir_.path());
  auto sub = logger.LogRing().Subscribe();
  logger.Log(LogLevel::Info, "before close");
  logger.Close();
  logger.Close();  // harmless
  logger.Log(LogLevel::Info, "after close");

  EXPECT_FALSE(logger.LogFilePath().empty());
  const auto lines = fileLines(logger.LogFilePath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "before close");
  EXPECT_EQ(sub.Queue->TryPop()->Message, "before close");
  EXPECT_EQ(sub.Queue->TryPop()->Message, "after close");
}

TEST_F(LoggerFile, RecordsFromManyThreadsAreWholeLines) {
  Logger logger(dir_.path());
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        logger.Log(LogLevel::Info, "worker record " + std::string(200, 'x'), {{"thread", t}, {"seq", i}});
      }
    });
  }
  for (auto& t : threads) t.join();

  const auto lines = fileLines(logger.LogFilePath());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> nextSeq(kThreads, 0);
  for (const auto& line : lines) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    const int t = j["thread"];
    EXPECT_EQ(j["seq"].get<int>(), nextSeq[t]++) << "records of one thread out of order";
  }
}

TEST(LoggerWithoutFile, UnwritableDirectoryLeavesRingOnlyLogging) {
  test::TempDir dir("halvex-log-nofile");
  const std::string plainFile = dir.file("not-a-directory");
  test::WriteTextFile(plainFile, "x");
  const std::string cases[] = {
      dir.file("missing\\deeper"),  // directory does not exist
      plainFile,                    // a file where the directory should be
      "",                           // Windows reported no temporary directory
  };
  for (const auto& directory : cases) {
    SCOPED_TRACE(directory);
    Logger logger(directory);
    EXPECT_EQ(logger.LogFilePath(), "");
    auto sub = logger.LogRing().Subscribe();
    logger.Log(LogLevel::Debug, "still delivered", {{"err", Error("boom")}});
    logger.Close();
    logger.Close();
    logger.Log(LogLevel::Info, "after close");
    auto e = sub.Queue->TryPop();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message, "still delivered");
    EXPECT_EQ(e->Level, -4);
    EXPECT_EQ(e->Attrs.at("err"), "boom");
    EXPECT_EQ(sub.Queue->TryPop()->Message, "after close");
  }
  EXPECT_EQ(test::ReadTextFile(plainFile), "x");
}

int countLogFiles() {
  int n = 0;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW(platform::ToUtf16Lossy(platform::PathJoin(platform::TempDirectory(), "tessor-toolbox-*.log")).c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    ++n;
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  return n;
}

// The only test in this executable that touches the process-wide logger.
TEST(ProcessLogger, InitOnceFromConcurrentCallersAndDefaultLoggingReachesIt) {
  ASSERT_EQ(DefaultLogger(), nullptr);
  const int filesBefore = countLogFiles();

  constexpr int kCallers = 8;
  std::vector<Logger*> seen(kCallers, nullptr);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { seen[i] = &Init(); });
  for (auto& t : callers) t.join();
  Logger& logger = Init();
  for (Logger* p : seen) EXPECT_EQ(p, &logger);
  EXPECT_EQ(DefaultLogger(), &logger);
  EXPECT_EQ(countLogFiles(), filesBefore + 1);
  ASSERT_FALSE(logger.LogFilePath().empty());
  EXPECT_EQ(platform::PathDir(logger.LogFilePath()), platform::CleanPath(platform::TempDirectory()));

  auto sub = logger.LogRing().Subscribe();
  LogDebug("process logger: debug record", {{"step", "prepare"}, {"pct", 12.5}});
  auto e = sub.Queue->PopFor(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.item->Message, "process logger: debug record");
  EXPECT_EQ(e.item->Attrs.at("pct"), "12.5");

  const auto lines = fileLines(logger.LogFilePath());
  ASSERT_FALSE(lines.empty());
  const auto last = nlohmann::ordered_json::parse(lines.back());
  EXPECT_EQ(last["msg"], "process logger: debug record");
  EXPECT_EQ(last["level"], "DEBUG");
  EXPECT_EQ(keysOf(last), (std::vector<std::string>{"time", "level", "msg", "step", "pct"}));

  // From Init on, a failure caught at a wall to Windows is an error record of this log.
  platform::Guarded("test thread", [] { throw std::runtime_error("escaped"); });
  auto fault = sub.Queue->PopFor(5s);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault.item->Message, "unhandled failure");
  EXPECT_EQ(fault.item->Level, static_cast<int>(LogLevel::Error));
  EXPECT_EQ(fault.item->Attrs.at("where"), "test thread");
  EXPECT_EQ(fault.item->Attrs.at("err"), "unhandled exception: escaped");
  sub.Unsubscribe();
  logger.Close();
}

}  // namespace
}  // namespace halvex::logging
