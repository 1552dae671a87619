// The hand-over of regular files from the extractor's first pass to up to N worker threads.
//
// The first pass collects regular files in a batch and hands them over a batch at a time;
// a worker takes a whole batch and writes its files one after another, so at most N files
// are in work at once. A slot holds one batch: at most 2N batches are handed and
// unfinished (one in work and one waiting per worker), and the first pass waits when all
// slots are taken. Two files with one path are never in work at once: the later waits
// until the earlier is written, so it wins. Paths count as one where the system takes them
// for one file (compared by the file layer's NameKey: case-blind on Windows). The first failure is kept, raises the
// cancellation flag and drops the batches no worker has taken yet.
//
// A batch keeps to one directory where the package does (see kDirectoryRun), and a worker
// takes the first waiting batch of a directory no other worker is in, so that workers do
// not queue on one directory's lock (files of one directory: creates wait for each other).
//
// Threads. Every public call is the extractor's calling thread's; the workers run
// WorkerLoop alone. The mutex contract (what mu_ guards is marked GUARDED_BY, and clang
// checks it):
// - mu_ guards batches_, idle_, closing_, queue_, inWork_, inFlight_ and failure_.
// - stop_.failed is raised under mu_ but read without it (a worker looks at it before each
//   write); idleHint_ mirrors idle_ for reading without the lock.
// - threads_ is the calling thread's alone: it starts workers while holding mu_ and joins
//   them after closing_ is set.
// - batch_ and batchBytes_ are the calling thread's alone (the batch being collected).
// - The writer, the package, the decoders and stop_.token are set before any worker
//   starts and only read while workers run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/path.h"
#include "vesk-updater/zip/archive.h"
#include "vesk-updater/zip/job.h"

namespace zip {

class EntryWriter;

// How many times each key (a name's hash) is held: an open-addressing table with linear
// probing, so that counting a file in and out costs no allocation (the table grows to the
// most keys ever held at once, at most a few thousand).
class KeyCounts {
 public:
  bool Has(size_t key) const { return slots_[Find(key)].count > 0; }
  void Add(size_t key);
  // key must be held.
  void Remove(size_t key);
  size_t Size() const { return size_; }

 private:
  struct Slot {
    size_t key = 0;
    uint32_t count = 0;  // 0: free
  };
  size_t Home(size_t key) const {
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  // The slot holding key, else the free slot where it would go.
  size_t Find(size_t key) const {
    const size_t mask = slots_.size() - 1;
    size_t i = Home(key);
    while (slots_[i].count > 0 && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }
  void Grow();

  std::vector<Slot> slots_ = std::vector<Slot>(64);
  int shift_ = 64 - 6;  // log2 of the slots, from the top bits of the product
  size_t size_ = 0;
};

// A batch handed to the workers and not taken yet.
struct QueuedBatch {
  std::vector<Job> jobs;
  size_t dir;  // the directory all its files are in (Job::dir), else kMixedDirs
};
// The directory key of a batch whose files are not all in one directory (Job::dir is never 0).
inline constexpr size_t kMixedDirs = 0;

// The batch a free worker takes: the first one of a directory no other worker is creating
// files in (a batch of mixed directories counts as one), else the first. queue: not empty;
// inWork: the directories of the batches in work.
size_t PickBatch(const std::deque<QueuedBatch>& queue, const std::vector<size_t>& inWork);

class WorkQueue {
 public:
  // style: the targets' path style (their separator).
  WorkQueue(vesk::path::Style style, EntryWriter& writer, ReaderAt& pkg, const Methods& methods, Cancellation& stop,
            int workers, const WholeDecoding& whole)
      : sep_(vesk::path::Sep(style)), writer_(writer), pkg_(pkg), methods_(methods), stop_(stop), workers_(workers), whole_(whole) {
    inWork_.reserve(static_cast<size_t>(workers));  // a worker's loop allocates nothing
  }
  ~WorkQueue() {
    try {
      JoinWorkers();
    } catch (...) {
    }
  }

  // Before a run: no failure kept, workers may start again.
  void Start() EXCLUDES(mu_) {
    vesk::MutexLock lk(mu_);
    failure_.reset();
    closing_ = false;
  }
  // After a run: the files not handed over are dropped and every worker has ended; the
  // first failure is then Failure().
  void Finish() {
    batch_.clear();
    JoinWorkers();
  }
  std::optional<vesk::Error> Failure() EXCLUDES(mu_) {
    vesk::MutexLock lk(mu_);
    return failure_;
  }

  // Takes a file into the batch being collected; hands the batch over when it is full, or
  // early when a worker has nothing to do. key: the NameKey of the job's target.
  void Hand(Job job, const std::string& key) EXCLUDES(mu_);
  // Hands the collected files to the workers.
  void Flush() EXCLUDES(mu_);
  // Waits until no worker has this path in work; key: the path's NameKey.
  void WaitIdle(const std::string& key) EXCLUDES(mu_);
  // Waits until no file is in work or waiting for a worker.
  void Drain() EXCLUDES(mu_);

 private:
  void JoinWorkers() EXCLUDES(mu_);
  void Release(const std::vector<Job>& batch) REQUIRES(mu_);
  // The first failure is kept, raises the flag and drops the waiting batches.
  void RecordFailure(vesk::Error&& e) REQUIRES(mu_);
  void WorkerLoop() EXCLUDES(mu_);

  const char sep_;
  EntryWriter& writer_;
  ReaderAt& pkg_;
  const Methods& methods_;
  Cancellation& stop_;
  const int workers_;
  const WholeDecoding& whole_;

  // The first pass's files not handed over yet.
  std::vector<Job> batch_;
  uint64_t batchBytes_ = 0;

  vesk::Mutex mu_;
  std::condition_variable workCv_;             // workers wait for batches
  std::condition_variable mainCv_;             // the first pass waits for slots and names
  int batches_ GUARDED_BY(mu_) = 0;            // handed and unfinished
  int idle_ GUARDED_BY(mu_) = 0;               // workers waiting for a batch
  std::atomic<int> idleHint_{0};               // the same, read without the lock
  bool closing_ GUARDED_BY(mu_) = false;
  std::deque<QueuedBatch> queue_ GUARDED_BY(mu_);
  std::vector<size_t> inWork_ GUARDED_BY(mu_);  // the batches in work: their dir
  KeyCounts inFlight_ GUARDED_BY(mu_);          // handed, unfinished files by Job::key
  std::vector<std::thread> threads_;
  std::optional<vesk::Error> failure_ GUARDED_BY(mu_);
};

}  // namespace zip
