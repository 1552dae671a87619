#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "common/handle_windows.h"
#include "common/stdio.h"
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

}  // namespace vesk
