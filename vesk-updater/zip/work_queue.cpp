#include "vesk-updater/zip/work_queue.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "vesk-updater/zip/entry_reader.h"
#include "vesk-updater/zip/entry_writer.h"
#include "vesk-updater/zip/fs.h"

namespace zip {
namespace {

// Small files go to the workers in batches, so that the lock is taken about once per batch
// rather than once per file: a batch closes at this many files or at this many bytes of
// content (a bigger file goes alone, so big files still spread over the workers).
constexpr size_t kBatchFiles = 64;
constexpr uint64_t kBatchBytes = 256 * 1024;

}  // namespace

void WorkQueue::Hand(Job job) {
  job.key = std::hash<std::string>{}(fs_.NameKey(job.target));
  batchBytes_ += std::min<uint64_t>(job.entry->uncompressedSize, kBatchBytes);
  batch_.push_back(std::move(job));
  // Hand over early when a worker has nothing to do.
  if (batch_.size() >= kBatchFiles || batchBytes_ >= kBatchBytes || idleHint_.load(std::memory_order_relaxed) > 0)
    Flush();
}

void WorkQueue::Flush() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!batch_.empty() && !stop_.failed) {
    // Two entries with one name: the later one waits until the earlier is written, so it
    // wins. Within one batch the order does that.
    size_t cut = 0;
    while (cut < batch_.size() && !inFlight_.count(batch_[cut].key)) ++cut;
    if (cut == 0) {
      mainCv_.wait(lk, [&] { return !inFlight_.count(batch_[0].key); });
      continue;
    }
    mainCv_.wait(lk, [&] { return batches_ < 2 * workers_ || stop_.failed; });
    if (stop_.failed) break;
    const auto end = batch_.begin() + static_cast<std::ptrdiff_t>(cut);  // cut <= size()
    std::vector<Job> b(std::make_move_iterator(batch_.begin()), std::make_move_iterator(end));
    batch_.erase(batch_.begin(), end);
    queue_.push_back(std::move(b));
    for (const Job& j : queue_.back()) ++inFlight_[j.key];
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
  const size_t key = std::hash<std::string>{}(nameKey);
  for (const Job& j : batch_) {
    if (j.key == key) {
      Flush();
      break;
    }
  }
  std::unique_lock<std::mutex> lk(mu_);
  mainCv_.wait(lk, [&] { return !inFlight_.count(key); });
}

void WorkQueue::Drain() {
  Flush();
  std::unique_lock<std::mutex> lk(mu_);
  mainCv_.wait(lk, [&] { return batches_ == 0; });
}

void WorkQueue::JoinWorkers() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closing_ = true;
  }
  workCv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void WorkQueue::Release(const std::vector<Job>& batch) {
  for (const Job& j : batch) {
    auto it = inFlight_.find(j.key);
    if (--it->second == 0) inFlight_.erase(it);
  }
  --batches_;
}

void WorkQueue::RecordFailure(vesk::Error&& e) {
  if (failure_) return;
  failure_ = std::move(e);
  stop_.failed = true;
  for (const auto& b : queue_) Release(b);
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
  std::unique_lock<std::mutex> lk(mu_);
  if (setup) {
    RecordFailure(std::move(*setup));
    mainCv_.notify_one();
    return;
  }
  std::vector<Job> mine;
  while (true) {
    idleHint_.store(++idle_, std::memory_order_relaxed);
    workCv_.wait(lk, [&] { return !queue_.empty() || closing_; });
    idleHint_.store(--idle_, std::memory_order_relaxed);
    if (queue_.empty()) return;
    mine = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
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
    lk.lock();
    if (failed) RecordFailure(std::move(*failed));
    Release(mine);
    mine.clear();
    mainCv_.notify_one();
  }
}

}  // namespace zip
