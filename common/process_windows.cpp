#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>

#include "common/handle_windows.h"
#include "common/process.h"
#include "common/wide.h"
#include "common/write.h"

namespace vesk {
namespace {

bool WriteStd(DWORD which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  if (!IsHandle(h)) return false;
  return WriteAll(h, bytes.data(), bytes.size());
}

}  // namespace

void InitStdio() {
  // Lines end in "\n" exactly as written; text is UTF-8 bytes.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

bool WriteStdout(std::string_view bytes) { return WriteStd(STD_OUTPUT_HANDLE, bytes); }
bool WriteStderr(std::string_view bytes) { return WriteStd(STD_ERROR_HANDLE, bytes); }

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

void SleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

void ExitNow(int status) {
  // Immediate: other threads are stopped where they stand and nothing of ours runs.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace vesk

namespace vesk {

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

namespace vesk {

PathState QueryPath(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data))
    return PathState::kExists;
  return IsNotExist(static_cast<int>(GetLastError())) ? PathState::kNotExist : PathState::kOther;
}

}  // namespace vesk
