// A fault of qemu-i386-static's user-mode emulation, shown without any of our code: the
// thread-local descriptor entries that set_thread_area(2) sets are one table for the whole
// process, where Linux keeps them per thread ("sets an entry in the current thread's
// thread-local storage (TLS) array"). After another thread has set the same entry for
// itself, the main thread reloading a segment register from its own entry reads the other
// thread's area. Exits 0 where the entries are per thread, 1 where the fault is there.
//
// 32-bit wine gives each thread its TEB through such an entry and reloads it at the start of
// its signal handlers, so under the emulator a handler can run with the TEB of another
// thread, freed once that thread has ended: the PE32 smoke run names this program's
// result when a threaded program fails there (scripts/pe32-smoke).
#include <asm/ldt.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <thread>

static unsigned mainArea = 0xAAAAAAAAu, otherArea = 0xBBBBBBBBu;

// Sets entry `entry` (-1: a free one) of the calling thread to a 4 KiB data segment at
// `base`; returns the entry's number, or -1.
static int SetEntry(int entry, void* base) {
  user_desc d = {};
  d.entry_number = static_cast<unsigned>(entry);
  d.base_addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(base));
  d.limit = 0xfff;
  d.seg_32bit = 1;
  d.useable = 1;
  if (syscall(SYS_set_thread_area, &d) != 0) return -1;
  return static_cast<int>(d.entry_number);
}

// Loads %fs from the entry, reads the first word of its segment, and puts %fs back.
static unsigned ReadThrough(int entry) {
  const unsigned short selector = static_cast<unsigned short>((entry << 3) | 3);
  unsigned short saved;
  unsigned value;
  asm volatile("movw %%fs, %0\n\tmovw %2, %%fs\n\tmovl %%fs:0, %1\n\tmovw %0, %%fs"
               : "=&r"(saved), "=&r"(value)
               : "r"(selector)
               : "memory");
  return value;
}

int main() {
  const int entry = SetEntry(-1, &mainArea);
  if (entry < 0) {
    std::perror("set_thread_area");
    return 2;
  }
  std::thread([entry] { SetEntry(entry, &otherArea); }).join();
  const unsigned seen = ReadThrough(entry);
  std::printf("entry %d: the main thread reads %#x through it, its own area holds %#x\n", entry, seen, mainArea);
  return seen == mainArea ? 0 : 1;
}
