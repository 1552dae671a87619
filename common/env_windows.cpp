#include <windows.h>

#include "common/env.h"
#include "common/wide.h"

namespace vesk {

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wname = Wide(name);
  const wchar_t* wn = wname.c_str();
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wn, nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();  // defined and empty
  }
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wn, buf.data(), n);
  buf.resize(n);
  return Narrow(buf);
}

Result<std::string> WorkingDirectory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return Fail(LastOsError("getwd", "."));
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  if (n == 0) return Fail(LastOsError("getwd", "."));
  buf.resize(n);
  return Narrow(buf);
}

}  // namespace vesk
