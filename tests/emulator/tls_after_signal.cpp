// A fault of qemu-i386-static's user-mode emulation, shown without any of our code: a
// thread that has handled a signal goes on with the thread-local storage of the thread
// started last (its thread-locals, errno, malloc's per-thread cache, pthread_self()), where
// Linux gives it back its own. The emulator reloads the thread's segment register from the
// descriptor entries on return from the handler, and keeps one set of entries for the whole
// process (tls_entry_per_thread shows that part). Exits 0 where each thread keeps its own, 1
// where the fault is there.
//
// The updater handles a signal when another process opens the verified package for writing
// (the lease's break, SIGIO), while workers run: under the emulator two threads then share
// one malloc cache, and the heap breaks ("malloc(): unaligned tcache chunk detected"). The
// 32-bit build's tests skip the case that meets it, naming this program's result.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

static thread_local int marker;
static std::atomic<bool> started{false}, done{false};

__attribute__((noinline)) static void* MarkerAddress() {
  void* p = &marker;
  asm volatile("" : "+r"(p));
  return p;
}

static void OnSignal(int) {}

int main() {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigaction(SIGUSR1, &sa, nullptr);
  void* before = MarkerAddress();
  void* other = nullptr;
  std::thread t([&] {
    other = MarkerAddress();
    started = true;
    while (!done) usleep(1000);
  });
  while (!started) usleep(1000);
  raise(SIGUSR1);
  void* after = MarkerAddress();
  std::printf("main thread's thread-local before a signal %p, after it %p (the other thread's: %p)\n", before, after, other);
  std::fflush(stdout);
  done = true;
  if (after != before) _exit(1);
  t.join();
  return 0;
}
