#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "common/process.h"
#include "common/write.h"

namespace vesk {

void InitStdio() {
  // A reader that went away must not kill the process: writes then fail and are ignored.
  ::signal(SIGPIPE, SIG_IGN);
}
bool WriteStdout(std::string_view bytes) { return WriteAll(1, bytes.data(), bytes.size()); }
bool WriteStderr(std::string_view bytes) { return WriteAll(2, bytes.data(), bytes.size()); }

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void ExitNow(int status) { ::_exit(status); }

void SleepMilliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace vesk

namespace vesk {

Result<std::string> WorkingDirectory() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(LastOsError("getwd", "."));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace vesk

#include <sys/stat.h>

namespace vesk {

PathState QueryPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return PathState::kExists;
  return IsNotExist(errno) ? PathState::kNotExist : PathState::kOther;
}

}  // namespace vesk
