#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd_posix.h"
#include "vesk-updater/platform/exec.h"

extern char** environ;

namespace platform {
namespace {

struct FileActions {
  posix_spawn_file_actions_t fa;
  int err;
  FileActions() { err = posix_spawn_file_actions_init(&fa); }
  ~FileActions() {
    if (err == 0) posix_spawn_file_actions_destroy(&fa);
  }
};

vesk::Error StartError(const std::string& path, int code) { return vesk::OsError("fork/exec", path, code); }

void Drain(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // end of output, or a read error that leaves nothing more to read
  }
}

}  // namespace

vesk::Status RunAndWait(const std::string& path, const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return vesk::Fail(StartError(path, errno));
  vesk::ScopedFd readEnd(fds[0]), writeEnd(fds[1]);

  FileActions actions;
  if (actions.err != 0) return vesk::Fail(StartError(path, actions.err));
  int rc = posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.fa, writeEnd.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  if (rc != 0) return vesk::Fail(StartError(path, rc));

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, path.c_str(), &actions.fa, nullptr, cargv.data(), environ);
  if (rc != 0) return vesk::Fail(StartError(path, rc));
  // Only the child holds the write end now: the read below ends when the child (and
  // anything it handed its output to) is done.
  writeEnd.reset();
  Drain(readEnd.get());

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return vesk::Fail(vesk::OsError("wait", path, errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return vesk::Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return vesk::Fail(std::string("signal: ") + strsignal(WTERMSIG(status)));
  return vesk::Fail("exit status " + std::to_string(status));
}

const char kListSeparator = ':';
const char kDirSeparator = '/';

bool IsNonDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace platform
