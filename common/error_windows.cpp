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
  return Error{op + " " + path + ": " + SystemReason(code), code};
}

Error LastOsError(const std::string& op, const std::string& path) {
  return OsError(op, path, static_cast<int>(GetLastError()));
}

}  // namespace vesk
