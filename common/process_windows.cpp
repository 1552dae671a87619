#include <windows.h>
#include <tlhelp32.h>

#include "common/handle_windows.h"
#include "common/process.h"
#include "common/stdio.h"
#include "common/wide.h"

namespace vesk {

void SleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

void ExitNow(int status) {
  // Immediate: other threads are stopped where they stand and nothing of ours runs
  // but giving the console its code page back.
  RestoreStdio();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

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
