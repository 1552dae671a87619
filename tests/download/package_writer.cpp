// Another program writing a package file in place, for the black-box tests:
//   package_writer <file> <text>
// Opens the existing file for writing (Windows: sharing everything, as a careless writer
// would; elsewhere a plain open, which waits while a lease is being given up), writes the
// text at its start and prints "written", or prints "refused <code>" and ends with status 1
// when the open fails.
#ifdef _WIN32
#include <windows.h>

#include "common/wide.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <string>
#include <vector>

#include "common/process.h"
#include "common/stdio.h"

int vesk::ProgramMain(std::vector<std::string>& args) {
  vesk::InitStdio();
  if (args.size() != 3) {
    vesk::WriteStderr("usage: package_writer FILE TEXT\n");
    return 2;
  }
  const std::string& text = args[2];
#ifdef _WIN32
  HANDLE h = CreateFileW(vesk::Wide(args[1]).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    vesk::WriteStdout("refused " + std::to_string(GetLastError()) + "\n");
    return 1;
  }
  DWORD done = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) && done == text.size();
  CloseHandle(h);
#else
  const int fd = ::open(args[1].c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    vesk::WriteStdout("refused " + std::to_string(errno) + "\n");
    return 1;
  }
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
#endif
  vesk::WriteStdout(ok ? "written\n" : "write failed\n");
  return ok ? 0 : 1;
}
