#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace vesk {

std::string SystemReason(int code) { return std::strerror(code); }

Error OsError(const std::string& op, const std::string& path, int code) {
  return Error{op + " " + path + ": " + SystemReason(code), code, KindOfCode(code)};
}

Error::Kind KindOfCode(int code) {
  if (IsNotFoundOnPath(code)) return Error::Kind::kNotFound;
  if (code == EEXIST) return Error::Kind::kExists;
  return Error::Kind::kFailure;
}

Error LastOsError(const std::string& op, const std::string& path) { return OsError(op, path, errno); }

// ENOTDIR (a file where a directory of the path should be) means the path holds nothing,
// for both readings.
bool IsNotExist(int code) { return code == ENOENT || code == ENOTDIR; }
bool IsNotFoundOnPath(int code) { return IsNotExist(code); }

}  // namespace vesk
