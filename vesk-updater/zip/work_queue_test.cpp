// The work queue: its table of names in work, equal names in order, slots bounding the
// files in work, the batch a free worker takes, workers kept to different directories, the
// first failure, a fault-injection torture loop, exceptions and a worker that cannot start.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <mutex>
#include <set>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <algorithm>

#include "tests/zip/scratch.h"
#include "tests/zip/test_util.h"
#include "vesk-updater/zip/fs.h"
#include "vesk-updater/zip/work_queue.h"
#include "vesk-updater/zip/zip.h"

namespace zip {
namespace {

using namespace testutil;

// The in-flight name counts against a plain map: adds and removes in random order, keys
// from a small universe (so that probe runs meet and wrap around the table's end), through
// several growths and back to empty.
TEST(KeyCountsTable, AgreesWithAMap) {
  std::mt19937_64 rng(12345);
  for (size_t universe : {size_t{7}, size_t{300}, size_t{5000}}) {
    KeyCounts table;
    std::map<size_t, int> want;
    std::vector<size_t> keys(universe);
    for (auto& k : keys) k = static_cast<size_t>(rng());
    for (int step = 0; step < 40000; ++step) {
      const size_t k = keys[rng() % universe];
      // More adds than removes at first, then the other way round.
      const bool add = want.empty() || (rng() % 100) < (step < 20000 ? 60u : 35u);
      if (add) {
        table.Add(k);
        ++want[k];
      } else {
        auto it = want.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % want.size()));
        table.Remove(it->first);
        if (--it->second == 0) want.erase(it);
      }
      if (step % 97 == 0) {
        for (size_t key : keys) ASSERT_EQ(table.Has(key), want.count(key) > 0) << universe << " at " << step;
      }
      ASSERT_EQ(table.Size(), want.size());
    }
    while (!want.empty()) {
      table.Remove(want.begin()->first);
      if (--want.begin()->second == 0) want.erase(want.begin());
    }
    for (size_t key : keys) EXPECT_FALSE(table.Has(key));
  }
}

// Equal names go to different workers or to one batch; the later entry wins either way.
TEST(WorkQueue, LaterEntryWithTheSameNameWins) {
  struct Case {
    int entries, names, workers;
    size_t size;  // of entry i: size + i
  } cases[] = {{20, 1, 4, 50000}, {700, 3, 2, 10}, {300, 50, 3, 100}};
  for (const auto& c : cases) {
    Scratch s;
    std::vector<Crafted> entries;
    for (int i = 0; i < c.entries; ++i)
      entries.push_back({.name = "same" + std::to_string(i % c.names), .data = std::string(c.size + i, 'a' + i % 26),
                         .method = static_cast<uint16_t>(i % 2 ? 8 : 0)});
    auto st = s.Run(Build(entries), c.workers);
    ASSERT_TRUE(st) << st.error().message;
    for (int i = c.entries - c.names; i < c.entries; ++i)
      EXPECT_EQ(ReadBytes(s.target / entries[i].name), entries[i].data) << c.entries << " entries: " << i;
  }
}

// Case twins through the system's own layer: one file on Windows (the later entry wins,
// never two workers on it at once: "Sharing violation"), two files on Linux.
TEST(WorkQueue, CaseTwinsAreOneFileWhereNamesAreCaseBlind) {
  Scratch s;
  std::vector<Crafted> entries;
  for (int i = 0; i < 8; ++i) {
    entries.push_back({.name = "data/big" + std::to_string(i) + ".bin", .data = std::string(2 << 20, char('a' + i))});
    entries.push_back({.name = "data/big" + std::to_string(i) + ".BIN", .data = std::string((2 << 20) + 1, char('A' + i))});
  }
  auto st = s.Run(Build(entries), 2);
  ASSERT_TRUE(st) << st.error().message;
  for (int i = 0; i < 8; ++i) {
    const std::string lower = "big" + std::to_string(i) + ".bin", upper = "big" + std::to_string(i) + ".BIN";
    EXPECT_EQ(ReadBytes(s.target / "data" / upper), entries[2 * i + 1].data) << upper;
    if (!kWindows) {
      EXPECT_EQ(ReadBytes(s.target / "data" / lower), entries[2 * i].data) << lower;
    }
  }
}

// Counts files in work at once and the size of every write.
class WatchFs : public testutil::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  int maxOpen = 0;
  std::set<size_t> writeSizes;
  std::map<std::string, std::vector<size_t>> writes;

 protected:
  std::optional<vesk::Error> Before(const std::string& op, const std::string& path) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (op == "open" && path.find("pkg.zip") != std::string::npos) return std::nullopt;
    if (op == "open") maxOpen = std::max(maxOpen, ++open_);
    if (op == "close") --open_;
    return std::nullopt;
  }
  void OnWrite(const std::string& path, size_t n) override {
    std::lock_guard<std::mutex> lk(mu_);
    writes[path].push_back(n);
  }

 private:
  std::mutex mu_;
  int open_ = 0;
};

TEST(Workers, SlotsBoundTheFilesInWorkAndWritesAre32KiB) {
  for (int workers : {1, 3}) {
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole entries" : "streaming only");
    Scratch s;
    if (!whole) s.wholeLimit = 0;
    std::vector<Crafted> entries;
    for (int i = 0; i < 60; ++i)
      entries.push_back({.name = "f" + std::to_string(i), .data = std::string(1000 * i + 7, char('a' + i % 26)),
                       .method = static_cast<uint16_t>(i % 2 ? 8 : 0)});
    auto layer = std::make_shared<WatchFs>(NativeFileSystem());
    auto st = s.Run(Build(entries), workers, layer);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_LE(layer->maxOpen, workers);
    for (int i = 0; i < 60; ++i) {
      const std::string name = "f" + std::to_string(i);
      EXPECT_EQ(ReadBytes(s.target / name), entries[i].data);
      const auto& w = layer->writes[s.In(name)];
      ASSERT_FALSE(w.empty());
      for (size_t k = 0; k + 1 < w.size(); ++k) EXPECT_EQ(w[k], 32768u) << name;
      EXPECT_LE(w.back(), 32768u);
      EXPECT_GT(w.back(), 0u);
    }
    EXPECT_EQ(s.whole.decoded, whole ? 30u : 0u);  // the deflated half
  }
  }
}

// Holds chosen calls until other calls have begun, so that a test puts the workers and
// the first pass into a known order without sleeping; a held call may then fail. A call is
// named "op path" (package reads are not counted).
class GateFs : public testutil::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  // The first call `call` waits until every call in `after` has begun; with fail, it then
  // fails with "<call>: injected fault".
  void Hold(std::string call, std::vector<std::string> after, bool fail = false) {
    std::lock_guard<std::mutex> lk(mu_);
    holds_.push_back({std::move(call), std::move(after), fail});
  }
  // Every call in the order they began.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  // Where the first call on path is in Seen (its size when there is none).
  size_t FirstOn(const std::string& path) {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t i = 0; i < seen_.size(); ++i) {
      if (seen_[i].size() > path.size() && seen_[i].ends_with(" " + path)) return i;
    }
    return seen_.size();
  }
  // The held calls that ran, and those that gave up waiting: the order they waited for
  // did not come within a minute (it never comes when the rule under test is broken).
  std::vector<std::string> Released() {
    std::lock_guard<std::mutex> lk(mu_);
    return released_;
  }
  std::vector<std::string> GaveUp() {
    std::lock_guard<std::mutex> lk(mu_);
    return gaveUp_;
  }

 protected:
  std::optional<vesk::Error> Before(const std::string& op, const std::string& path) override {
    if (path.ends_with("pkg.zip")) return std::nullopt;
    const std::string call = op + " " + path;
    std::unique_lock<std::mutex> lk(mu_);
    seen_.push_back(call);
    cv_.notify_all();
    for (Hold_& h : holds_) {
      if (h.started || h.call != call) continue;
      h.started = true;
      const bool came = cv_.wait_for(lk, std::chrono::seconds(60), [&] {
        return std::all_of(h.after.begin(), h.after.end(),
                           [&](const std::string& a) { return std::find(seen_.begin(), seen_.end(), a) != seen_.end(); });
      });
      if (!came) gaveUp_.push_back(call);
      released_.push_back(call);
      if (h.fail) return vesk::Error{call + ": injected fault", 5};
      return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  struct Hold_ {
    std::string call;
    std::vector<std::string> after;
    bool fail;
    bool started = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Hold_> holds_;
  std::vector<std::string> seen_, released_, gaveUp_;
};

// A batch alone: 256 KiB of content closes a batch.
Crafted Big(const std::string& name) { return {.name = name, .data = std::string(256 * 1024, 'b')}; }

// The batch a free worker takes, by the directories of the waiting batches and of those in
// work (0: a batch of mixed directories).
TEST(PickBatch, FirstOfADirectoryNoWorkerIsIn) {
  constexpr size_t M = kMixedDirs;
  struct Case {
    std::vector<size_t> queued, inWork;
    size_t want;
  } cases[] = {
      {{5}, {}, 0},
      {{5, 7}, {}, 0},
      {{5, 7}, {5}, 1},        // passes over a directory in work
      {{5, 5, 7}, {5}, 2},     // ... however many of its batches wait
      {{7, 5}, {5}, 0},
      {{5, 7, 9}, {5, 7}, 2},
      {{5, 7}, {7, 5}, 0},     // every directory in work: the first
      {{5}, {5, 5}, 0},
      {{M, 7}, {M}, 0},        // mixed batches never wait for each other
      {{5, M}, {5}, 1},
      {{5, M, 7}, {5, M}, 1},
  };
  for (const auto& c : cases) {
    std::deque<QueuedBatch> queue;
    for (size_t d : c.queued) queue.push_back({{}, d});
    EXPECT_EQ(PickBatch(queue, c.inWork), c.want) << ::testing::PrintToString(c.queued) << " in work "
                                                  << ::testing::PrintToString(c.inWork);
  }
}

// The real queue follows that rule: one worker is held in d0 while batches of d0 and then d1
// wait; the worker that comes free takes d1's first.
TEST(Workers, PassOverADirectoryInWork) {
  Scratch s;
  auto gate = std::make_shared<GateFs>(NativeFileSystem());
  // The other worker's file waits for the first pass to finish handing over (the z entry).
  gate->Hold("write " + s.Expand("{T}/x/big"), {"mkdir " + s.Expand("{T}/z")});
  // d0's worker stays in d0 until a file of d1 is begun.
  gate->Hold("write " + s.Expand("{T}/d0/big"), {"remove " + s.Expand("{T}/d1/f")});
  const std::vector<Crafted> entries = {Big("x/big"), Big("d0/big"), Big("d0/f"), Big("d1/f"),
                                        {.name = "z/", .attrs = kDir755}};
  auto st = s.Run(Build(entries), 2, gate);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(gate->GaveUp(), std::vector<std::string>{});
  EXPECT_LT(gate->FirstOn(s.Expand("{T}/d1/f")), gate->FirstOn(s.Expand("{T}/d0/f")))
      << ::testing::PrintToString(gate->Seen());
  for (const auto& e : entries) {
    if (!e.data.empty()) {
      EXPECT_EQ(ReadBytes(s.target / e.name), e.data) << e.name;
    }
  }
}

// A batch closes where the package moves on to another directory (once it holds 16 files):
// with both workers busy while the first pass collects 20 files of d0 and then 20 of d1, the
// two directories are two batches, which the two workers then write at the same time (each
// first file waits for the other's; in one batch, one worker would wait for itself).
TEST(Workers, KeepToDifferentDirectories) {
  Scratch s;
  auto gate = std::make_shared<GateFs>(NativeFileSystem());
  const std::string z = "mkdir " + s.Expand("{T}/z");
  gate->Hold("write " + s.Expand("{T}/x/big"), {z});
  gate->Hold("write " + s.Expand("{T}/y/big"), {z});
  // No worker is idle (which hands files over one at a time) while d0 and d1 are collected.
  gate->Hold("lstat " + s.Expand("{T}/d0"), {"write " + s.Expand("{T}/x/big"), "write " + s.Expand("{T}/y/big")});
  const std::string d0 = "remove " + s.Expand("{T}/d0/f0"), d1 = "remove " + s.Expand("{T}/d1/f0");
  gate->Hold(d0, {d1});
  gate->Hold(d1, {d0});
  std::vector<Crafted> entries = {Big("x/big"), Big("y/big")};
  for (const char* dir : {"d0", "d1"}) {
    for (int f = 0; f < 20; ++f)
      entries.push_back({.name = std::string(dir) + "/f" + std::to_string(f), .data = dir + std::to_string(f)});
  }
  entries.push_back({.name = "e/f", .data = "e"});
  entries.push_back({.name = "z/", .attrs = kDir755});
  auto st = s.Run(Build(entries), 2, gate);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(gate->GaveUp(), std::vector<std::string>{});
  for (const auto& e : entries) {
    if (!e.data.empty()) {
      EXPECT_EQ(ReadBytes(s.target / e.name), e.data) << e.name;
    }
  }
}

// Of two worker failures the first recorded is the result: "early" (later in the package)
// fails first, "late" fails once the first pass has seen the first failure (it judges the
// directory early/, which waits until no worker has early in work).
TEST(Workers, FirstFailureWins) {
  Scratch s;
  auto gate = std::make_shared<GateFs>(NativeFileSystem());
  const std::string early = "open " + s.Expand("{T}/early"), late = "write " + s.Expand("{T}/late");
  gate->Hold(early, {late}, true);
  gate->Hold(late, {"lstat " + s.Expand("{T}/early")}, true);
  auto st = s.Run(Build({Big("late"), Big("early"), {.name = "early/x", .data = "x"}}), 2, gate);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, early + ": injected fault");
  // Both failures happened, in that order.
  EXPECT_EQ(gate->Released(), (std::vector<std::string>{early, late}));
  EXPECT_EQ(gate->GaveUp(), std::vector<std::string>{});
}

// A worker's failure is the result and every worker has ended when the extraction returns.
// The pass stops at the failure: with one worker, which can be no more than the queue's
// two batches behind the first pass, the last entries are never started. (With more
// workers, others go on with batches they took before the failure was recorded, so how
// far they get is a matter of timing, which no test asserts.)
TEST(Workers, AFailureStopsThePassAndEveryWorkerEnds) {
  struct Case {
    int entries, workers;
    size_t size;
    bool badCrc;  // else an unsupported method
    const char* want;
  } cases[] = {{40, 4, 100000, true, "zip: checksum error"},
               {2000, 2, 20, true, "zip: checksum error"},
               {40, 4, 100000, false, "zip: unsupported compression algorithm"},
               {2000, 2, 20, false, "zip: unsupported compression algorithm"},
               {40, 1, 100000, true, "zip: checksum error"},
               {40, 1, 100000, false, "zip: unsupported compression algorithm"}};
  for (const auto& c : cases) {
    Scratch s;
    std::vector<Crafted> entries;
    for (int i = 0; i < c.entries; ++i)
      entries.push_back({.name = "f" + std::to_string(i), .data = std::string(c.size, 'x'), .method = 8});
    if (c.badCrc) {
      entries[5].crc = 1;
    } else {
      entries[30].method = 12;
    }
    auto st = s.Run(Build(entries), c.workers);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want) << c.entries;
    if (c.workers == 1) {
      EXPECT_FALSE(fs::exists(s.target / ("f" + std::to_string(c.entries - 1)))) << c.entries;
    }
  }
}

// Fails the k-th file call for every k (path queries and package reads included):
// exactly one error, no crash, no hang.
TEST(Workers, FaultTorture) {
  std::vector<Crafted> entries = {
      {.name = "a/", .attrs = kDir755, .extra = Ut(1200000000)},
      {.name = "a/one.txt", .data = std::string(70000, '1'), .method = 8},
      {.name = "a/b/two.txt", .data = "two"},
      {.name = "three.txt", .data = std::string(40000, '3'), .descriptor = true},
      {.name = "c/", .attrs = kDir755},
      {.name = "c/d/", .attrs = kDir755},
      {.name = "four.txt", .data = "4", .method = 8},
  };
  if (SymlinksWork()) {
    entries.push_back({.name = "c/l", .data = "../a", .attrs = kLink});
    entries.push_back({.name = "c/l/five.txt", .data = "5"});  // through the link: lstat, realpath, stat
  }
  const std::string bytes = Build(entries);
  int calls = 0;
  {
    Scratch s;
    auto counter = std::make_shared<testutil::FaultFs>(NativeFileSystem(), 0);
    auto st = s.Run(bytes, 3, counter);
    ASSERT_TRUE(st) << st.error().message;
    calls = counter->Count();
  }
  ASSERT_GT(calls, 15);
  for (int k = 1; k <= calls; ++k) {
    Scratch s;
    auto st = s.Run(bytes, 3, std::make_shared<testutil::FaultFs>(NativeFileSystem(), k));
    ASSERT_FALSE(st) << "call " << k;
    EXPECT_NE(st.error().message.find(": injected fault"), std::string::npos) << st.error().message;
  }
  // The same calls running out of memory, on a worker or on the pass's thread.
  for (int k = 1; k <= calls; ++k) {
    Scratch s;
    auto layer = std::make_shared<testutil::FaultFs>(NativeFileSystem(), k);
    layer->ThrowInstead(std::make_exception_ptr(std::bad_alloc()));
    auto st = s.Run(bytes, 3, layer);
    ASSERT_FALSE(st) << "call " << k;
    EXPECT_EQ(st.error().message, "out of memory") << "call " << k;
  }
}

// What the standard library throws becomes the extraction's failure, wherever it happens:
// opening the package, the first pass, a worker, the final pass.
TEST(Workers, ExceptionsBecomeTheFailure) {
  const std::vector<Crafted> entries = {
      {.name = "d/", .attrs = kDir755},
      {.name = "d/f.txt", .data = std::string(70000, 'z'), .method = 8},
      {.name = "g.txt", .data = "g"},
  };
  const std::system_error noThread(std::make_error_code(std::errc::resource_unavailable_try_again));
  struct Case {
    const char* op;
    const char* suffix;
    std::exception_ptr thrown;
    std::string want;
  } cases[] = {
      {"open", "pkg.zip", std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {"mkdir", "d", std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {"write", "f.txt", std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {"open", "g.txt", std::make_exception_ptr(std::length_error("vector::reserve")), "out of memory"},
      {"chmod", "f.txt", std::make_exception_ptr(noThread), noThread.what()},
      {"mkdir", "d", std::make_exception_ptr(noThread), noThread.what()},
      {"chtimes", "d", std::make_exception_ptr(std::runtime_error("final pass")), "final pass"},
  };
  for (const auto& c : cases) {
    Scratch s;
    auto layer = std::make_shared<testutil::FaultFs>(NativeFileSystem(), c.op, Sep() + c.suffix);
    layer->ThrowInstead(c.thrown);
    auto st = s.Run(Build(entries), 2, layer);
    ASSERT_FALSE(st) << c.op << " " << c.suffix;
    EXPECT_EQ(st.error().message, c.want) << c.op << " " << c.suffix;
  }
}


#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Extracts with room for small allocations but none for a thread's stack (new threads ask
// for a bigger one than any an earlier thread left behind for reuse); shows the result.
[[noreturn]] void ExtractWithoutRoomForThreads(Extractor& ex) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{256} << 20);
  pthread_setattr_default_np(&attr);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
  const struct rlimit limit = {room, room};
  setrlimit(RLIMIT_AS, &limit);
  CancelToken never;
  auto st = ex.Extract(never);
  std::fprintf(stderr, "[%s]", st ? "done" : st.error().message.c_str());
  std::_Exit(3);
}

// A worker that cannot be started is the extraction's failure, with the system's reason,
// not the end of the process.
TEST(Workers, WorkerThatCannotStartIsTheFailure) {
  // The 32-bit build's tests run under a user-mode emulator, whose guest address space is
  // the emulator's reserved range: a limit set from inside, measured against the host
  // process's pages, says nothing about it.
  if (sizeof(void*) == 4) GTEST_SKIP() << "the address-space limit is the emulator's in the 32-bit build";
  Scratch s;
  const fs::path pkg = s.dir.path() / "pkg.zip";
  WriteBytes(pkg, Build({{.name = "a", .data = "1"}, {.name = "b", .data = "2"}}));
  auto ex = Extractor::Open(TempDir::U8(pkg), s.T(), Options{2, nullptr});
  ASSERT_TRUE(ex) << ex.error().message;
  (*ex)->RegisterDecompressor(kMethodDeflate, Deflate());
  const std::string reason = std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what();
  EXPECT_EXIT(ExtractWithoutRoomForThreads(**ex), testing::ExitedWithCode(3), "\\[" + reason + "\\]");
}
#endif

}  // namespace
}  // namespace zip
