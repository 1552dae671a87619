// The SHA-256 of a stream of bytes, taken on a thread of its own so that a download and its
// digest run side by side. The producer fills buffers from a small fixed pool and hands them
// over in order; the thread digests each one and gives it back. Memory stays at the pool
// (kSlots x kSlotSize) however long the stream is.
//
// Threads: one producer thread makes every public call (Acquire, Submit, Finish, and the
// constructor and destructor); the digest thread runs Run alone. mu_ guards the queue, the
// free list and the flags (marked GUARDED_BY, checked by clang); sha_ and failed_ are the
// digest thread's alone until Finish or the destructor has joined it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>

#include "common/mutex.h"
#include "vesk-updater/download/sha256.h"

namespace download {

class DigestThread {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kSlotSize = 32 * 1024;
  using Digest = std::array<unsigned char, 32>;

  // Starts the thread; throws what the allocation or the thread's start throws.
  DigestThread();
  // Stops the thread; what was handed over and not yet digested is dropped.
  ~DigestThread();
  DigestThread(const DigestThread&) = delete;
  DigestThread& operator=(const DigestThread&) = delete;

  // The producer's: a free buffer of kSlotSize bytes; waits while every buffer is in the
  // queue.
  char* Acquire() EXCLUDES(mu_);
  // The producer's: hands a buffer from Acquire, holding size bytes, to the digest (in the
  // order of calls).
  void Submit(char* buffer, size_t size) EXCLUDES(mu_);
  // The producer's: waits until everything handed over is digested and ends the thread:
  // the digest of all of it, or nothing when the digest failed. The object is spent
  // afterwards.
  std::optional<Digest> Finish() EXCLUDES(mu_);

 private:
  // The digest thread's.
  void Run() EXCLUDES(mu_);

  struct Item {
    char* buffer = nullptr;
    size_t size = 0;
  };

  std::unique_ptr<char[]> memory_;
  Sha256 sha_;
  vesk::Mutex mu_;
  std::condition_variable work_;                    // the thread waits here for an item or the end
  std::condition_variable returned_;                // the producer waits here for a free buffer
  std::array<Item, kSlots> queue_ GUARDED_BY(mu_);  // a ring of the handed-over buffers
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t queued_ GUARDED_BY(mu_) = 0;
  std::array<char*, kSlots> free_ GUARDED_BY(mu_){};
  size_t freeCount_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;          // no more items: finish what is queued
  bool dropping_ GUARDED_BY(mu_) = false;         // no more items: drop what is queued
  bool idle_ GUARDED_BY(mu_) = false;             // the thread waits for work
  bool producerWaiting_ GUARDED_BY(mu_) = false;  // Acquire waits for a buffer
  bool failed_ = false;
  std::thread thread_;
};

}  // namespace download
