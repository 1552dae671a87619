#include "vesk-updater/download/digest_thread.h"

namespace download {

DigestThread::DigestThread() : memory_(new char[kSlots * kSlotSize]) {
  for (size_t i = 0; i < kSlots; ++i) free_[i] = memory_.get() + i * kSlotSize;
  freeCount_ = kSlots;
  thread_ = std::thread([this] { Run(); });
}

DigestThread::~DigestThread() {
  if (!thread_.joinable()) return;
  {
    vesk::MutexLock lock(mu_);
    dropping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

char* DigestThread::Acquire() {
  vesk::MutexLock lock(mu_);
  if (freeCount_ == 0) {
    producerWaiting_ = true;
    while (freeCount_ == 0) lock.Wait(returned_);
    producerWaiting_ = false;
  }
  return free_[--freeCount_];
}

void DigestThread::Submit(char* buffer, size_t size) {
  bool wake;
  {
    vesk::MutexLock lock(mu_);
    queue_[(head_ + queued_) % kSlots] = {buffer, size};
    ++queued_;
    // An idle thread is woken once half the pool waits for it, not for every buffer: a
    // thread switch per buffer would cost more than the digest of one.
    wake = idle_ && queued_ >= kSlots / 2;
  }
  if (wake) work_.notify_one();
}

std::optional<DigestThread::Digest> DigestThread::Finish() {
  {
    vesk::MutexLock lock(mu_);
    closing_ = true;
  }
  work_.notify_one();
  thread_.join();
  if (failed_) return std::nullopt;
  try {
    return sha_.Final();
  } catch (...) {
    return std::nullopt;
  }
}

void DigestThread::Run() {
  vesk::MutexLock lock(mu_);
  for (;;) {
    if (queued_ == 0 && !closing_ && !dropping_) {
      idle_ = true;
      while (!(queued_ >= kSlots / 2 || closing_ || dropping_)) lock.Wait(work_);
      idle_ = false;
    }
    if (dropping_ || queued_ == 0) return;
    const Item item = queue_[head_];
    lock.Unlock();
    // A digest that fails (the crypto library out of memory) only costs the shortcut:
    // the buffers still come back, and the file is read as it would be without it.
    if (!failed_) {
      try {
        sha_.Update(item.buffer, item.size);
      } catch (...) {
        failed_ = true;
      }
    }
    lock.Lock();
    head_ = (head_ + 1) % kSlots;
    --queued_;
    free_[freeCount_++] = item.buffer;
    if (producerWaiting_) returned_.notify_one();
  }
}

}  // namespace download
