// The updater's process-wide logger. Every line goes, in one write and under the
// logger's lock, to its output: by default the log sink logWriter, which prefixes the
// local time in RFC 3339 form and the tag " [ DEBUG ] " and writes to standard output.
#pragma once

#include <ctime>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vesk::logging {

// The log sink: no fields, no state. Write takes one complete message (ending in a
// newline) and writes "<time stamp> [ DEBUG ] <message>" to standard output in one write.
// Returns the number of bytes of the whole line written, or the write's error.
struct logWriter {
  vesk::Result<size_t> Write(std::string_view message) const;
};

// Replaces the logger's output (tests capture lines with it). The output receives each
// message with its newline; its result is ignored, as the logger ignores the sink's.
using Output = std::function<void(std::string_view message)>;
void SetOutput(Output out);
// Installs logWriter as the output (what start-up does).
void UseLogWriter();

// One log line of the message as the caller formed it; a newline is appended unless it
// ends with one already.
void Line(std::string_view message);
// One log line of the operands joined by single blanks.
void JoinedLine(std::initializer_list<std::string_view> operands);
// Writes the message as a log line, as Line does, then ends the process with status 1 at
// once.
[[noreturn]] void Fatal(std::string_view message);

// The program's boundary for what the standard library throws: writes the one fatal line
// of a failure that escaped as an exception and ends the process with status 1. The text
// is vesk::ExceptionText's ("out of memory" for std::bad_alloc and std::length_error,
// what() for any other std::exception). The line goes
// through the logger's output when it is free; otherwise, and when memory is too short to
// form it there, it is written straight to standard output without allocating.
[[noreturn]] void FatalException(std::exception_ptr e) noexcept;
// Makes std::terminate (an exception that no boundary caught, on any thread) end the
// process through FatalException.
void ExitOnUncaughtException();

// "2006-01-02T15:04:05Z" or "...+02:00" / "...-05:00" for a local broken-down time and its
// offset east of UTC in seconds.
std::string FormatRFC3339(const std::tm& local, long offsetSeconds);
// The current local time in that form.
std::string Now();

}  // namespace vesk::logging
