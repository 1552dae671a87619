// The hand-over of regular files from the extractor's first pass to up to N worker threads.
//
// The first pass collects regular files in a batch and hands them over a batch at a time;
// a worker takes a whole batch and writes its files one after another, so at most N files
// are in work at once. A slot holds one batch: at most 2N batches are handed and
// unfinished (one in work and one waiting per worker), and the first pass waits when all
// slots are taken. Two files with one path are never in work at once: the later waits
// until the earlier is written, so it wins. The first failure is kept, raises the
// cancellation flag and drops the batches no worker has taken yet.
//
// Threads. Every public call is the extractor's calling thread's; the workers run
// WorkerLoop alone. The mutex contract:
// - mu_ guards batches_, idle_, closing_, queue_, inFlight_ and failure_.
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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "vesk-updater/zip/archive.h"
#include "vesk-updater/zip/job.h"

namespace zip {

class EntryWriter;

class WorkQueue {
 public:
  WorkQueue(EntryWriter& writer, ReaderAt& pkg, const Methods& methods, Cancellation& stop, int workers)
      : writer_(writer), pkg_(pkg), methods_(methods), stop_(stop), workers_(workers) {}
  ~WorkQueue() {
    try {
      JoinWorkers();
    } catch (...) {
    }
  }

  // Before a run: no failure kept, workers may start again.
  void Start() {
    failure_.reset();
    closing_ = false;
  }
  // After a run: the files not handed over are dropped and every worker has ended; the
  // first failure is then Failure().
  void Finish() {
    batch_.clear();
    JoinWorkers();
  }
  const std::optional<vesk::Error>& Failure() const { return failure_; }

  // Takes a file into the batch being collected; hands the batch over when it is full, or
  // early when a worker has nothing to do.
  void Hand(Job job);
  // Hands the collected files to the workers.
  void Flush();
  // Waits until no worker has this path in work.
  void WaitIdle(const std::string& path);
  // Waits until no file is in work or waiting for a worker.
  void Drain();

 private:
  void JoinWorkers();
  // With mu_ held.
  void Release(const std::vector<Job>& batch);
  // With mu_ held: the first failure is kept, raises the flag and drops the waiting batches.
  void RecordFailure(vesk::Error&& e);
  void WorkerLoop();

  EntryWriter& writer_;
  ReaderAt& pkg_;
  const Methods& methods_;
  Cancellation& stop_;
  const int workers_;

  // The first pass's files not handed over yet.
  std::vector<Job> batch_;
  uint64_t batchBytes_ = 0;

  std::mutex mu_;
  std::condition_variable workCv_;  // workers wait for batches
  std::condition_variable mainCv_;  // the first pass waits for slots and names
  int batches_ = 0;                 // handed and unfinished
  int idle_ = 0;                    // workers waiting for a batch
  std::atomic<int> idleHint_{0};    // the same, read without the lock
  bool closing_ = false;
  std::deque<std::vector<Job>> queue_;
  std::unordered_map<size_t, int> inFlight_;  // handed, unfinished files by path hash
  std::vector<std::thread> threads_;
  std::optional<vesk::Error> failure_;
};

}  // namespace zip
