#include "vesk-updater/logx/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace logx {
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
  Printf("Download successful");
  Printf("running installer in C:\\x\n");
  Printf("");
  Println({"update zip does not exist, must be downloaded first.."});
  Println({"a", "b", "c"});
  EXPECT_EQ(lines, (std::vector<std::string>{"Download successful\n", "running installer in C:\\x\n", "\n",
                                             "update zip does not exist, must be downloaded first..\n",
                                             "a b c\n"}));
}

TEST_F(Captured, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Printf("worker " + std::to_string(t) + " line " + std::to_string(i));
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

TEST(Timestamp, NowHasTheRfc3339Shape) {
  EXPECT_TRUE(std::regex_match(Now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << Now();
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
        Printf("after");
      },
      ::testing::ExitedWithCode(1), "^zip: not a valid zip file\n$");
  EXPECT_EXIT(
      {
        SetOutput(toStderr);
        Fatalf("FATAL: Get \"x\": refused");
      },
      ::testing::ExitedWithCode(1), "^FATAL: Get \"x\": refused\n$");
}

}  // namespace
}  // namespace logx
