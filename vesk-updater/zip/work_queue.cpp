#include "vesk-updater/zip/work_queue.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

#include "vesk-updater/zip/entry_reader.h"
#include "vesk-updater/zip/entry_writer.h"

namespace zip {
namespace {

// Small files go to the workers in batches, so that the lock is taken about once per batch
// rather than once per file: a batch closes at this many files or at this many bytes of
// content (a bigger file goes alone, so big files still spread over the workers).
constexpr size_t kBatchFiles = 512;
constexpr uint64_t kBatchBytes = 256 * 1024;
// A batch also closes where the package moves on to another directory, once it holds this
// many files: files are created under their directory's lock, so two workers creating files
// in one directory mostly wait for each other, while in two directories they do not. A
// package that alternates directories file by file still gets full batches.
constexpr size_t kDirectoryRun = 16;

}  // namespace

size_t PickBatch(const std::deque<QueuedBatch>& queue, const std::vector<size_t>& inWork) {
  for (size_t i = 0; i < queue.size(); ++i) {
    const size_t dir = queue[i].dir;
    if (dir == kMixedDirs || std::find(inWork.begin(), inWork.end(), dir) == inWork.end()) return i;
  }
  return 0;
}

void KeyCounts::Add(size_t key) {
  size_t i = Find(key);
  if (slots_[i].count == 0) {
    // At most half full, so probes stay short.
    if (2 * (size_ + 1) > slots_.size()) {
      Grow();
      i = Find(key);
    }
    slots_[i].key = key;
    ++size_;
  }
  ++slots_[i].count;
}

void KeyCounts::Remove(size_t key) {
  size_t i = Find(key);
  if (--slots_[i].count > 0) return;
  --size_;
  // Backward shift: a later slot of the same probe run moves into the gap unless its home
  // lies cyclically in (gap, slot], where it would no longer be found.
  const size_t mask = slots_.size() - 1;
  for (size_t j = (i + 1) & mask; slots_[j].count > 0; j = (j + 1) & mask) {
    const size_t home = Home(slots_[j].key);
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    slots_[j].count = 0;
    i = j;
  }
}

void KeyCounts::Grow() {
  std::vector<Slot> old(2 * slots_.size());
  old.swap(slots_);
  --shift_;
  for (const Slot& s : old) {
    if (s.count > 0) slots_[Find(s.key)] = s;
  }
}

void WorkQueue::Hand(Job job, const std::string& key) {
  const size_t sep = key.rfind(sep_);
  const std::hash<std::string_view> hash;
  job.key = hash(key);
  job.dir = hash(std::string_view(key).substr(0, sep == std::string::npos ? 0 : sep)) | 1;  // never kMixedDirs
  if (batch_.size() >= kDirectoryRun && batch_.back().dir != job.dir) Flush();
  batchBytes_ += std::min<uint64_t>(job.entry->uncompressedSize, kBatchBytes);
  batch_.push_back(std::move(job));
  // Hand over early when a worker has nothing to do.
  if (batch_.size() >= kBatchFiles || batchBytes_ >= kBatchBytes || idleHint_.load(std::memory_order_relaxed) > 0)
    Flush();
}

void WorkQueue::Flush() {
  vesk::MutexLock lk(mu_);
  while (!batch_.empty() && !stop_.failed) {
    // Two entries with one name: the later one waits until the earlier is written, so it
    // wins. Within one batch the order does that.
    size_t cut = 0;
    while (cut < batch_.size() && !inFlight_.Has(batch_[cut].key)) ++cut;
    if (cut == 0) {
      while (inFlight_.Has(batch_[0].key)) lk.Wait(mainCv_);
      continue;
    }
    while (!(batches_ < 2 * workers_ || stop_.failed)) lk.Wait(mainCv_);
    if (stop_.failed) break;
    const auto end = batch_.begin() + static_cast<std::ptrdiff_t>(cut);  // cut <= size()
    QueuedBatch b;
    b.jobs.assign(std::make_move_iterator(batch_.begin()), std::make_move_iterator(end));
    batch_.erase(batch_.begin(), end);
    b.dir = b.jobs.front().dir;
    for (const Job& j : b.jobs) {
      inFlight_.Add(j.key);
      if (j.dir != b.dir) b.dir = kMixedDirs;
    }
    queue_.push_back(std::move(b));
    ++batches_;
    // One more thread when more batches wait than threads are idle, up to N.
    if (static_cast<int>(queue_.size()) > idle_ && static_cast<int>(threads_.size()) < workers_) {
      threads_.emplace_back([this] { WorkerLoop(); });
    } else {
      workCv_.notify_one();
    }
  }
  batch_.clear();
  batchBytes_ = 0;
}

void WorkQueue::WaitIdle(const std::string& nameKey) {
  const size_t key = std::hash<std::string_view>{}(nameKey);
  for (const Job& j : batch_) {
    if (j.key == key) {
      Flush();
      break;
    }
  }
  vesk::MutexLock lk(mu_);
  while (inFlight_.Has(key)) lk.Wait(mainCv_);
}

void WorkQueue::Drain() {
  Flush();
  vesk::MutexLock lk(mu_);
  while (batches_ != 0) lk.Wait(mainCv_);
}

void WorkQueue::JoinWorkers() {
  {
    vesk::MutexLock lk(mu_);
    closing_ = true;
  }
  workCv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void WorkQueue::Release(const std::vector<Job>& batch) {
  for (const Job& j : batch) inFlight_.Remove(j.key);
  --batches_;
}

void WorkQueue::RecordFailure(vesk::Error&& e) {
  if (failure_) return;
  failure_ = std::move(e);
  stop_.failed = true;
  for (const auto& b : queue_) Release(b.jobs);
  queue_.clear();
}

void WorkQueue::WorkerLoop() {
  std::optional<EntryReader> w;
  std::optional<vesk::Error> setup;
  try {
    w.emplace(pkg_, methods_, stop_, whole_);
    w->UseOwnReader();
  } catch (...) {
    setup = ExceptionError();
  }
  vesk::MutexLock lk(mu_);
  if (setup) {
    RecordFailure(std::move(*setup));
    mainCv_.notify_one();
    return;
  }
  std::vector<Job> mine;
  size_t myDir = kMixedDirs;
  while (true) {
    idleHint_.store(++idle_, std::memory_order_relaxed);
    while (queue_.empty() && !closing_) lk.Wait(workCv_);
    idleHint_.store(--idle_, std::memory_order_relaxed);
    if (queue_.empty()) return;
    const auto pick = queue_.begin() + static_cast<std::ptrdiff_t>(PickBatch(queue_, inWork_));
    mine = std::move(pick->jobs);
    myDir = pick->dir;
    queue_.erase(pick);
    inWork_.push_back(myDir);
    lk.Unlock();
    w->StartBatch(mine);
    std::optional<vesk::Error> failed;
    for (const Job& job : mine) {
      if (stop_.Cancelled()) break;  // files not started yet are dropped
      vesk::Status st;
      try {
        st = writer_.WriteFile(job, *w);
      } catch (...) {
        st = vesk::Fail(ExceptionError());
      }
      if (!st) {
        if (st.error().kind != vesk::Error::Kind::kStopped) failed = std::move(st.error());
        break;
      }
    }
    lk.Lock();
    if (failed) RecordFailure(std::move(*failed));
    Release(mine);
    inWork_.erase(std::find(inWork_.begin(), inWork_.end(), myDir));
    mine.clear();
    mainCv_.notify_one();
  }
}

}  // namespace zip
