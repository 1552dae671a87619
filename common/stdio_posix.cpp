#include <csignal>

#include "common/stdio.h"
#include "common/write.h"

namespace vesk {

void InitStdio() {
  // A reader that went away must not kill the process: writes then fail and are ignored.
  ::signal(SIGPIPE, SIG_IGN);
}
void RestoreStdio() {}
bool WriteStdout(std::string_view bytes) { return WriteAll(1, bytes.data(), bytes.size()); }
bool WriteStderr(std::string_view bytes) { return WriteAll(2, bytes.data(), bytes.size()); }

}  // namespace vesk
