#include <windows.h>

#include "common/error.h"
#include "common/wide.h"

namespace vesk {

std::string SystemReason(int code) {
  std::string text = FirstMessage([code](unsigned language) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string found;
    if (n != 0 && buf) found = Narrow(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    return found;
  });
  const auto end = text.find_last_not_of("\r\n .");
  text.resize(end == std::string::npos ? 0 : end + 1);
  if (text.empty()) text = "error " + std::to_string(static_cast<unsigned>(code));
  return text;
}

Error OsError(const std::string& op, const std::string& path, int code) {
  return Error{op + " " + path + ": " + SystemReason(code), code, KindOfCode(code)};
}

Error::Kind KindOfCode(int code) {
  if (IsNotFoundOnPath(code)) return Error::Kind::kNotFound;
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return Error::Kind::kExists;
  return Error::Kind::kFailure;
}

Error LastOsError(const std::string& op, const std::string& path) {
  return OsError(op, path, static_cast<int>(GetLastError()));
}

bool IsNotExist(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:  // 2: the last component is not there
    case ERROR_PATH_NOT_FOUND:  // 3: a directory on the way is not there (or is a file)
    case ERROR_BAD_NETPATH:     // 53: the server or share of a \\server\share path is not there
      return true;
    default:
      return false;
  }
}

// Two codes more than IsNotExist. The package check leaves them out: for it a name the
// system refuses is not a missing package, and the checksum step that follows reports it.
bool IsNotFoundOnPath(int code) {
  switch (code) {
    // 267: a component that must be a directory is a file, POSIX's ENOTDIR (the extractor's
    // file layer reports that case with this code too).
    case ERROR_DIRECTORY:
    // 123: a name no file can have (a ":" or "*" in a component): nothing can be there.
    case ERROR_INVALID_NAME:
      return true;
    default:
      return IsNotExist(code);
  }
}

}  // namespace vesk
