#include "vesk-updater/log/log.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/stdio.h"
#include "vesk-updater/log/clock.h"

namespace vesk::logging {
namespace {

class Captured : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOutput([this](std::string_view m) { lines.emplace_back(m); });
  }
  void TearDown() override { UseLogWriter(); }
  std::vector<std::string> lines;
};

TEST_F(Captured, NewlineAddedOnlyWhenMissing) {
  Line("Download successful");
  Line("running installer in C:\\x\n");
  Line("");
  JoinedLine({"update zip does not exist, must be downloaded first.."});
  JoinedLine({"a", "b", "c"});
  EXPECT_EQ(lines, (std::vector<std::string>{"Download successful\n", "running installer in C:\\x\n", "\n",
                                             "update zip does not exist, must be downloaded first..\n",
                                             "a b c\n"}));
}

TEST_F(Captured, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Line("worker " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 1600u);
  const std::regex whole("worker [0-7] line [0-9]+\n");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(Timestamp, ZoneSuffix) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  struct Case { long offset; const char* want; };
  const Case cases[] = {
      {0, "2026-12-05T09:07:03Z"},
      {2 * 3600, "2026-12-05T09:07:03+02:00"},
      {-5 * 3600, "2026-12-05T09:07:03-05:00"},
      {5 * 3600 + 1800, "2026-12-05T09:07:03+05:30"},
      {-(9 * 3600 + 30 * 60), "2026-12-05T09:07:03-09:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(t, c.offset), c.want);
}

// Instants from 2038 on (past 2^31 and 2^32 seconds) convert both ways: with a 32-bit
// time_t, or msvcrt's 32-bit calls, they wrap to 1901 or fail.
TEST(Clock, InstantsPast2038) {
  struct Case { long long instant; int year, mon, mday, hour, min, sec; };
  const Case cases[] = {
      {2147483647LL, 2038, 0, 19, 3, 14, 7},
      {2147483648LL, 2038, 0, 19, 3, 14, 8},
      {4102444800LL, 2100, 0, 1, 0, 0, 0},
      {4294967296LL, 2106, 1, 7, 6, 28, 16},
  };
  for (const auto& c : cases) {
    std::tm utc{};
    utc.tm_year = c.year - 1900;
    utc.tm_mon = c.mon;
    utc.tm_mday = c.mday;
    utc.tm_hour = c.hour;
    utc.tm_min = c.min;
    utc.tm_sec = c.sec;
    EXPECT_EQ(static_cast<long long>(UtcOf(&utc)), c.instant);
  }
}

// The process's time zone (TZ) for one test; the one before is put back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ZoneScope() { Set(old_ ? old_->c_str() : nullptr); }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  static void Set(const char* tz) {
#ifdef _WIN32
    _putenv_s("TZ", tz ? tz : "");  // "" removes it
    _tzset();
#else
    if (tz) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }
  std::optional<std::string> old_;
};

// Zones written as TZ rules, which need no zone database: "IST-5:30" is 5 h 30 min east of
// UTC all year, "NST3:30" 3 h 30 min west, "UTC0" UTC, and (Linux only) a daylight-saving
// zone with its rules given. The Windows runtime reads daylight rules for a TZ text by its
// own lights, and under wine keeps those of the zone of the process's first local-time
// conversion (a TZ set later changes the offset but not the daylight time), so there the
// zones without daylight time show the conversion.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

// The local wall clock of instants (from 2038 on: past 2^31 and 2^32 seconds) in a set zone,
// field by field, and the offset the time stamp shows.
TEST(Clock, LocalWallClockInAZone) {
  struct Case {
    const char* zone;
    long long instant;
    int year, mon, mday, hour, min, sec;
    long offset;
    const char* stamp;
  } cases[] = {
      {"IST-5:30", 2147483648LL, 2038, 0, 19, 8, 44, 8, 19800, "2038-01-19T08:44:08+05:30"},
      {"NST3:30", 2147483647LL, 2038, 0, 18, 23, 44, 7, -12600, "2038-01-18T23:44:07-03:30"},
      {"UTC0", 4102444800LL, 2100, 0, 1, 0, 0, 0, 0, "2100-01-01T00:00:00Z"},
      {kEastern, 2147483648LL, 2038, 0, 18, 22, 14, 8, -18000, "2038-01-18T22:14:08-05:00"},
      {kEastern, 2225016000LL, 2040, 6, 4, 8, 0, 0, -14400, "2040-07-04T08:00:00-04:00"},
      {kEastern, 4294967296LL, 2106, 1, 7, 1, 28, 16, -18000, "2106-02-07T01:28:16-05:00"},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    if (c.zone == kEastern) continue;
#endif
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.instant));
    ZoneScope zone(c.zone);
    std::tm local{};
    ASSERT_TRUE(LocalTime(static_cast<std::time_t>(c.instant), &local));
    EXPECT_EQ((std::vector<int>{local.tm_year + 1900, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec}),
              (std::vector<int>{c.year, c.mon, c.mday, c.hour, c.min, c.sec}));
    std::tm copy = local;
    const long offset = static_cast<long>(UtcOf(&copy) - static_cast<std::time_t>(c.instant));
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(FormatRFC3339(local, offset), c.stamp);
  }
}

TEST(Timestamp, NowHasTheRfc3339Shape) {
  EXPECT_TRUE(std::regex_match(Now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << Now();
}

// The time stamp of a log line shows the zone's offset (zones without daylight time, so
// that the date of the run does not matter).
TEST(Timestamp, NowShowsTheZone) {
  struct Case {
    const char* zone;
    const char* suffix;
  } cases[] = {{"IST-5:30", "+05:30"}, {"NST3:30", "-03:30"}, {"UTC0", "Z"}};
  for (const auto& c : cases) {
    ZoneScope zone(c.zone);
    const std::string now = Now();
    EXPECT_TRUE(now.ends_with(c.suffix)) << c.zone << ": " << now;
    EXPECT_EQ(now.size(), 19 + std::string_view(c.suffix).size()) << c.zone << ": " << now;
  }
}

// The line reaches the output before the process ends, once, and nothing after it runs.
TEST(FatalDeathTest, WritesOneLineThenExitsWithOne) {
  // Flushed at once: the process ends without flushing C streams (and a redirected stderr
  // is buffered on Windows).
  auto toStderr = [](std::string_view m) {
    std::fwrite(m.data(), 1, m.size(), stderr);
    std::fflush(stderr);
  };
  EXPECT_EXIT(
      {
        SetOutput(toStderr);
        Fatal("zip: not a valid zip file");
        Line("after");
      },
      ::testing::ExitedWithCode(1), "^zip: not a valid zip file\n$");
  EXPECT_EXIT(
      {
        SetOutput(toStderr);
        Fatal("FATAL: Get \"x\": refused");
      },
      ::testing::ExitedWithCode(1), "^FATAL: Get \"x\": refused\n$");
}

// In a death test's child the lines go to standard error, where the test reads them.
void LinesToStderr() {
  SetOutput([](std::string_view m) { (void)vesk::WriteStderr(m); });
}

TEST(FatalExceptionDeathTest, OneLineWithTheFailureTextAndStatusOne) {
  const std::system_error threadFailure(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string text;
  };
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "out of memory"},
      {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, "out of memory"},
      {"length_error", [] { throw std::length_error("vector::reserve"); }, "out of memory"},
      {"system_error", [&] { throw threadFailure; }, threadFailure.what()},
      {"runtime_error", [] { throw std::runtime_error("zip: broken"); }, "zip: broken"},
      {"not a std::exception", [] { throw 42; }, "unexpected exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          LinesToStderr();
          try {
            c.raise();
          } catch (...) {
            FatalException(std::current_exception());
          }
        },
        ::testing::ExitedWithCode(1), ::testing::Eq(c.text + "\n"));
  }
  EXPECT_EXIT({ LinesToStderr(); FatalException(nullptr); }, ::testing::ExitedWithCode(1),
              ::testing::Eq("internal error\n"));
}

// Standard output joins standard error, where a death test reads what the child wrote.
void StdoutToStderr() {
#ifdef _WIN32
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
#else
  ::dup2(2, 1);
#endif
}

// Matches exactly one whole log line (time stamp, tag, message, newline).
class IsLogLine : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit IsLogLine(std::string message) : message_(std::move(message)) {}
  bool MatchAndExplain(const std::string& out, ::testing::MatchResultListener*) const override {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
    const std::string tail = " [ DEBUG ] " + message_ + "\n";
    return out.size() > tail.size() && out.ends_with(tail) &&
           std::regex_match(out.substr(0, out.size() - tail.size()), stamp);
  }
  void DescribeTo(std::ostream* os) const override { *os << "is the log line of \"" << message_ << '"'; }

 private:
  std::string message_;
};

TEST(FatalExceptionDeathTest, WithoutMemoryForTheUsualLineItIsFormedOnTheStack) {
  const ::testing::Matcher<const std::string&> logLine(new IsLogLine("out of memory"));
  EXPECT_EXIT(
      {
        StdoutToStderr();
        SetOutput([](std::string_view) { throw std::bad_alloc(); });
        FatalException(std::make_exception_ptr(std::bad_alloc()));
      },
      ::testing::ExitedWithCode(1), logLine);
}

TEST(FatalExceptionDeathTest, UncaughtExceptionOnAnyThreadIsTheFatalLine) {
  EXPECT_EXIT(
      {
        LinesToStderr();
        ExitOnUncaughtException();
        std::thread([] { throw std::runtime_error("worker failed"); }).join();
      },
      ::testing::ExitedWithCode(1), ::testing::Eq("worker failed\n"));
  EXPECT_EXIT(
      {
        LinesToStderr();
        ExitOnUncaughtException();
        // std::length_error out of a function that lets nothing escape: std::terminate.
        []() noexcept {
          std::vector<int> huge;
          huge.reserve(huge.max_size() + 1);  // no wrap: max_size() is far below SIZE_MAX for int
        }();
      },
      ::testing::ExitedWithCode(1), ::testing::Eq("out of memory\n"));
}

}  // namespace
}  // namespace vesk::logging
