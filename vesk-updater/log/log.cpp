#include "vesk-updater/log/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/mutex.h"
#include "common/process.h"
#include "common/stdio.h"
#include "vesk-updater/log/clock.h"

namespace vesk::logging {
namespace {

// Where lines go, and the lock that keeps each line whole and in order among threads.
struct Sink {
  vesk::Mutex mu;
  Output out GUARDED_BY(mu) = [](std::string_view msg) { (void)logWriter{}.Write(msg); };
};

Sink& TheSink() {
  static Sink sink;
  return sink;
}

void Emit(std::string_view message) {
  std::string line(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  Sink& sink = TheSink();
  vesk::MutexLock hold(sink.mu);
  sink.out(line);
}

}  // namespace

namespace {

// The time stamp into buf (kStampSize bytes at least), without allocating; returns its length.
constexpr size_t kStampSize = 64;

size_t FormatStamp(char* buf, const std::tm& t, long offsetSeconds) {
  int n = std::snprintf(buf, kStampSize, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                        t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (n < 0) return 0;
  const size_t at = static_cast<size_t>(n) < kStampSize ? static_cast<size_t>(n) : kStampSize - 1;
  if (offsetSeconds == 0) {
    n = std::snprintf(buf + at, kStampSize - at, "Z");
  } else {
    const char sign = offsetSeconds < 0 ? '-' : '+';
    const long mins = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
    n = std::snprintf(buf + at, kStampSize - at, "%c%02ld:%02ld", sign, mins / 60, mins % 60);
  }
  return n < 0 ? at : std::min(at + static_cast<size_t>(n), kStampSize - 1);
}

size_t FormatNow(char* buf) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  if (!LocalTime(now, &local)) return 0;
  // The offset is the local wall clock read as if it were UTC, minus the instant.
  std::tm copy = local;
  const long offset = static_cast<long>(UtcOf(&copy) - now);
  return FormatStamp(buf, local, offset);
}

// The log line written in one write from a buffer on the stack: for when the heap may be
// exhausted or the logger's lock is taken. A message too long for the buffer is cut.
void WriteLineDirect(std::string_view message) noexcept {
  constexpr std::string_view kTag = " [ DEBUG ] ";
  char head[kStampSize + kTag.size()];
  size_t n = FormatNow(head);
  std::memcpy(head + n, kTag.data(), kTag.size());
  n += kTag.size();
  vesk::WriteStdoutLineDirect(std::string_view(head, n), message, 4096);
}

}  // namespace

std::string FormatRFC3339(const std::tm& t, long offsetSeconds) {
  char buf[kStampSize];
  return std::string(buf, FormatStamp(buf, t, offsetSeconds));
}

std::string Now() {
  char buf[kStampSize];
  return std::string(buf, FormatNow(buf));
}

void FatalException(std::exception_ptr e) noexcept {
  std::string_view text = vesk::ExceptionText(e);
  if (text.ends_with('\n')) text.remove_suffix(1);  // one newline, as for any log line
  Sink& sink = TheSink();
  if (sink.mu.try_lock()) {
    try {
      std::string line(text);
      line += '\n';
      sink.out(line);
      vesk::ExitNow(1);
    } catch (...) {
      // No memory to form the line the usual way: the stack version below.
    }
    sink.mu.unlock();
  }
  WriteLineDirect(text);
  vesk::ExitNow(1);
}

void ExitOnUncaughtException() {
  std::set_terminate([] { FatalException(std::current_exception()); });
}

vesk::Result<size_t> logWriter::Write(std::string_view message) const {
  std::string line = Now();
  line += " [ DEBUG ] ";
  line += message;
  if (!vesk::WriteStdout(line)) return vesk::Fail("write /dev/stdout: write failed");
  return line.size();
}

void SetOutput(Output out) {
  Sink& sink = TheSink();
  vesk::MutexLock hold(sink.mu);
  sink.out = std::move(out);
}

void UseLogWriter() {
  SetOutput([](std::string_view msg) { (void)logWriter{}.Write(msg); });
}

void Line(std::string_view message) { Emit(message); }

void JoinedLine(std::initializer_list<std::string_view> operands) {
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

void Fatal(std::string_view message) {
  Emit(message);
  vesk::ExitNow(1);
}

}  // namespace vesk::logging
