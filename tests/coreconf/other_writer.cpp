// Another Windows program writing the coreconf file while a rewrite runs, as the core
// service does: it honours the share modes of open handles and tries again while the file
// is held, as a service would.
//   coreconf-other-writer replace|in-place <file> <content file> <delay ms> [after-temp]
// replace: writes <file>.svc and renames it over <file>; in-place: rewrites <file> in place
// (opened as the C runtime opens it, sharing reads and writes). after-temp: the delay starts
// once a rewrite's temporary file (*.tmp-*) is in the file's directory, that is while the
// rewrite runs. Prints "met=<0|1> held=<n>": whether it saw that file, and how often the
// file was held when it tried to write.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr DWORD kRetry = 20;      // ms between two tries
constexpr DWORD kGiveUp = 30000;  // ms of tries

bool Held(DWORD err) { return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED; }

int Fail(const char* what) {
  std::fprintf(stderr, "other writer: %s failed: %lu\n", what, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "after-temp")) {
    std::fprintf(stderr, "usage: coreconf-other-writer replace|in-place <file> <content file> <delay ms> [after-temp]\n");
    return 2;
  }
  const std::string mode = argv[1], path = argv[2];
  std::ifstream in(argv[3], std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool met = false;
  if (argc == 6) {
    const size_t slash = path.find_last_of("\\/");
    const std::string pattern = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "*.tmp-*";
    for (const ULONGLONG until = GetTickCount64() + kGiveUp; !met && GetTickCount64() < until;) {
      WIN32_FIND_DATAA found;
      const HANDLE f = FindFirstFileA(pattern.c_str(), &found);
      if (f != INVALID_HANDLE_VALUE) {
        FindClose(f);
        met = true;
      }
    }
  }
  Sleep(static_cast<DWORD>(std::atoi(argv[4])));
  unsigned held = 0;
  auto done = [&](int status) {
    if (argc == 6) std::printf("met=%d held=%u\n", met ? 1 : 0, held);
    return status;
  };
  const ULONGLONG start = GetTickCount64();
  auto write = [&](HANDLE h) {
    DWORD n = 0;
    return WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr) && n == content.size() &&
           SetEndOfFile(h);
  };
  if (mode == "in-place") {
    for (;;) {
      const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        const bool ok = write(h);
        CloseHandle(h);
        return done(ok ? 0 : Fail("write"));
      }
      if (!Held(GetLastError()) || GetTickCount64() - start > kGiveUp) return Fail("open");
      ++held;
      Sleep(kRetry);
    }
  }
  const std::string side = path + ".svc";
  const HANDLE h = CreateFileA(side.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("create");
  const bool ok = write(h);
  CloseHandle(h);
  if (!ok) return Fail("write");
  while (!MoveFileExA(side.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    if (!Held(GetLastError()) || GetTickCount64() - start > kGiveUp) return Fail("rename");
    ++held;
    Sleep(kRetry);
  }
  return done(0);
}
