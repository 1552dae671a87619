// Another Windows program holding a file open for a while, as a program that is still
// ending, a scanner or an indexer does:
//   file_holder <file> <sharing> <ms>
// sharing: "read" (others may only read the file) or "all" (read, write and delete). The
// file is opened for reading as it is; "held" is written on standard output once it is
// open, "released" when the handle is closed after <ms> milliseconds. Status 1 when the
// file cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: file_holder <file> read|all <ms>\n");
    return 2;
  }
  const DWORD share = wcscmp(argv[2], L"all") == 0
                          ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                          : FILE_SHARE_READ;
  const HANDLE h = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "file_holder: open failed: %lu\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(wcstoul(argv[3], nullptr, 10)));
  CloseHandle(h);
  std::printf("released\n");
  std::fflush(stdout);
  return 0;
}
