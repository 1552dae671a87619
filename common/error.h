// Error values that travel beside results. Failures are data, not exceptions: the
// caller decides whether an error is fatal. The message is what gets printed.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vesk {

struct Error {
  std::string message;
  // The operating system's code when the failure came from it (errno on POSIX,
  // GetLastError() on Windows), else 0. Lets callers tell "does not exist" apart.
  int code = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error{std::move(message), code});
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "<op> <path>: <system reason>" for an OS error code.
Error OsError(const std::string& op, const std::string& path, int code);
// The same with the calling thread's last OS error (errno / GetLastError()).
Error LastOsError(const std::string& op, const std::string& path);
// The system's text for an OS error code, trimmed of trailing white space and dots' line ends.
std::string SystemReason(int code);

}  // namespace vesk
