// What the extractor's first pass hands to its workers, and the flag that tells every
// thread the run stops. Shared by the extractor (extract.cpp), the work queue, the entry
// reader and the entry writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/error.h"
#include "vesk-updater/zip/archive.h"
#include "vesk-updater/zip/zip.h"

namespace zip {

// The size of a worker's input and output buffers, and of every write.
constexpr size_t kBuf = 32 * 1024;

// The registered decoders by compression method: filled before Extract, only read during it.
using Methods = std::map<uint16_t, const Decompressor*>;

// How the workers decode Deflate entries whole (see Options): set before Extract, only read
// during it.
struct WholeDecoding {
  uint64_t limit = 0;  // per buffer; 0: every entry streams
  WholeCounts* counts = nullptr;
};

// One regular file for a worker: made by the first pass (calling thread), then owned by the
// work queue until a worker has written it.
struct Job {
  const Entry* entry;
  std::string target;
  uint32_t perm;
  size_t key = 0;  // hash of target's NameKey: names of one file, equal keys
  size_t dir = 0;  // hash of the NameKey of target's directory
};

// Whether the run stops: a worker failed (failed is raised under the work queue's lock) or
// the caller cancelled. Read by every thread without a lock; token is set by the calling
// thread before any worker starts.
struct Cancellation {
  std::atomic<bool> failed{false};
  const CancelToken* token = nullptr;
  bool Cancelled() const { return failed.load(std::memory_order_relaxed) || token->cancelled.load(); }
};

// What a worker's copy returns when it stops because the run stops: never the run's result.
inline vesk::Error Stopped() { return vesk::Error{"stopped", 0, vesk::Error::Kind::kStopped}; }

// The error for an exception that reached the extractor; called inside a catch block, on
// any thread. The words are the programs' own (vesk::ExceptionText).
inline vesk::Error ExceptionError() noexcept { return vesk::ExceptionError(std::current_exception()); }

}  // namespace zip
