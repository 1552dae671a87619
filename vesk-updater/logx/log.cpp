#include "vesk-updater/logx/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/console.h"
#include "vesk-updater/logx/clock.h"

namespace logx {
namespace {

std::mutex& Lock() {
  static std::mutex m;
  return m;
}

Output& CurrentOutput() {
  static Output out = [](std::string_view msg) { (void)logWriter{}.Write(msg); };
  return out;
}

void Emit(std::string_view message) {
  std::string line(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> hold(Lock());
  CurrentOutput()(line);
}

}  // namespace

std::string FormatRFC3339(const std::tm& t, long offsetSeconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string out = buf;
  if (offsetSeconds == 0) return out + "Z";
  const char sign = offsetSeconds < 0 ? '-' : '+';
  const long mins = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, mins / 60, mins % 60);
  return out + buf;
}

std::string Now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  if (!LocalTime(now, &local)) return "";
  // The offset is the local wall clock read as if it were UTC, minus the instant.
  std::tm copy = local;
  const long offset = static_cast<long>(UtcOf(&copy) - now);
  return FormatRFC3339(local, offset);
}

vesk::Result<size_t> logWriter::Write(std::string_view message) const {
  std::string line = Now();
  line += " [ DEBUG ] ";
  line += message;
  if (!vesk::WriteStdout(line)) return vesk::Fail("write /dev/stdout: write failed");
  return line.size();
}

void SetOutput(Output out) {
  std::lock_guard<std::mutex> hold(Lock());
  CurrentOutput() = std::move(out);
}

void UseLogWriter() {
  SetOutput([](std::string_view msg) { (void)logWriter{}.Write(msg); });
}

void Printf(std::string_view message) { Emit(message); }

void Println(std::initializer_list<std::string_view> operands) {
  std::string msg;
  bool first = true;
  for (auto op : operands) {
    if (!first) msg += ' ';
    msg += op;
    first = false;
  }
  msg += '\n';
  Emit(msg);
}

void Fatalf(std::string_view message) {
  Emit(message);
  vesk::ExitNow(1);
}

void Fatal(std::string_view value) { Fatalf(value); }

}  // namespace logx
