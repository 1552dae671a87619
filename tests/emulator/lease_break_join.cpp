// A fault of qemu-i386-static's user-mode emulation, shown without any of our code: once a
// lease-break signal (SIGIO) has been handled after a thread was started and joined, the
// next thread started cannot be joined: std::thread::join throws std::system_error
// (EDEADLK, "Resource deadlock avoided") and the program aborts. Run natively it ends
// with status 0. (The cause: after the handler the main thread runs with the storage of
// the thread started last, whose id it then tries to join: tls_after_signal.) The 32-bit
// Linux build's tests skip the cases that meet this (a download
// whose lease another open broke, then another download), naming it; this program, run
// under the emulator by the test emulator.lease_break_join, says whether the fault is
// still there.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

static void OnSigio(int) {}

int main() {
  struct sigaction sa = {};
  sa.sa_handler = OnSigio;
  sigaction(SIGIO, &sa, nullptr);
  const std::string path = "/tmp/vesk-lease-break-join-" + std::to_string(getpid());
  for (int round = 0; round < 2; ++round) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
      std::perror("lease");
      return 2;
    }
    std::thread t([] {});
    t.join();
    const int other = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // breaks the lease: SIGIO
    usleep(10000);
    fcntl(fd, F_SETLEASE, F_UNLCK);
    if (other >= 0) close(other);
    close(fd);
    std::fprintf(stderr, "round %d: joined\n", round);
  }
  unlink(path.c_str());
  return 0;
}
