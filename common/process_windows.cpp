#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <csignal>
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

// The console's output code page before ours; 0 when it was not changed.
std::atomic<UINT> saved_code_page{0};

BOOL WINAPI RestoreOnBreak(DWORD) {
  RestoreStdio();
  return FALSE;  // the next handler (the system's) ends the process
}

}  // namespace

void InitStdio() {
  // Lines end in "\n" exactly as written; text is UTF-8 bytes.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const UINT before = GetConsoleOutputCP();  // 0 without a console
  if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    saved_code_page = before;
    SetConsoleCtrlHandler(RestoreOnBreak, TRUE);
    std::signal(SIGABRT, [](int) { RestoreStdio(); });
  }
}

void RestoreStdio() {
  if (const UINT cp = saved_code_page.exchange(0)) SetConsoleOutputCP(cp);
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
  // Immediate: other threads are stopped where they stand and nothing of ours runs
  // but giving the console its code page back.
  RestoreStdio();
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

namespace vesk {
namespace {

class ProcessSnapshot {
 public:
  ProcessSnapshot() : h_(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)) {}
  bool ok() const { return h_.valid(); }

  // The snapshot's entry of the process with this id.
  std::optional<PROCESSENTRY32W> Find(DWORD pid) const {
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(h_.get(), &e); more; more = Process32NextW(h_.get(), &e))
      if (e.th32ProcessID == pid) return e;
    return std::nullopt;
  }

 private:
  ScopedHandle h_;
};

}  // namespace

std::optional<std::string> ParentProcessName() {
  ProcessSnapshot snap;
  if (!snap.ok()) return std::nullopt;
  auto self = snap.Find(GetCurrentProcessId());
  if (!self) return std::nullopt;
  auto parent = snap.Find(self->th32ParentProcessID);
  if (!parent) return std::nullopt;
  parent->szExeFile[MAX_PATH - 1] = L'\0';
  return Narrow(parent->szExeFile);
}

}  // namespace vesk
