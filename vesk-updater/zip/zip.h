// The ZIP extractor used by the update run: open, register the Deflate decoder, extract
// into the target directory with parallel workers, close.
//
// Threads: an Extractor is used by one thread at a time (Open, RegisterDecompressor,
// Extract, Close); Extract runs its workers inside and has joined them when it returns.
// A CancelToken may be set from any thread. Decompressor::NewDecoder runs on several
// workers at once; each Decoder it makes is used by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace zip {

class FileSystem;

// Lets a caller stop an extraction (from any thread); the updater never does.
struct CancelToken {
  std::atomic<bool> cancelled{false};
};

// One streaming decoder instance; a worker owns it for as long as its entry lasts.
class Decoder {
 public:
  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
    bool end = false;  // the compressed stream is complete
  };
  virtual ~Decoder() = default;
  virtual void Reset() = 0;
  // Decodes from in into out. inputDone: no more input follows after in. A stream that
  // needs more input when none is left gives "unexpected EOF".
  virtual vesk::Result<Step> Decode(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen,
                                    bool inputDone) = 0;
};

// Decoder for one compression method: makes decoder instances.
class Decompressor {
 public:
  virtual ~Decompressor() = default;
  virtual std::unique_ptr<Decoder> NewDecoder() const = 0;
};
// The compression methods: Store passes the data through and needs no decoder; Deflate
// (RFC 1951) is decoded by the decoder registered for it.
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;

// The Deflate decoder, to register for kMethodDeflate.
const Decompressor& Deflate();

// Entries given to the whole-entry decoder, and those of them it decoded (the others were
// decoded again by streaming); for tests, which must see which way an entry went.
struct WholeCounts {
  std::atomic<uint64_t> tried{0};
  std::atomic<uint64_t> decoded{0};
};

struct Options {
  int workers = 0;                  // 0: logical processors of the process
  std::shared_ptr<FileSystem> fs;   // null: the system's file layer
  // A Deflate entry whose compressed and uncompressed sizes are both at most this many
  // bytes is read and decoded whole, into buffers its worker keeps; a larger one streams
  // through 32 KiB buffers. Unset: 16 MiB, less where many workers would together hold
  // more than 256 MiB. 0: every entry streams.
  std::optional<uint64_t> wholeLimit;
  WholeCounts* wholeCounts = nullptr;  // counted when set
};

// An entry that replaces this program's own file moves the running file aside (Windows
// cannot remove it). This removes what earlier runs moved aside beside this program's file
// (RemoveLeftoversIn, fs.h), where no longer in use; anything that cannot be removed stays,
// without a word. Called once as an update run starts.
void RemoveLeftovers();

class Extractor {
 public:
  // Opens the archive and reads its whole central directory; targetDir is made absolute.
  static vesk::Result<std::unique_ptr<Extractor>> Open(const std::string& archivePath, const std::string& targetDir);
  static vesk::Result<std::unique_ptr<Extractor>> Open(const std::string& archivePath, const std::string& targetDir,
                                                       Options options);
  virtual ~Extractor() = default;

  virtual void RegisterDecompressor(uint16_t method, const Decompressor& d) = 0;
  // Extracts every entry; no error once all are handled, else the first failure.
  virtual vesk::Status Extract(const CancelToken& cancel) = 0;
  // Releases the archive file: the error its close gave, if any (none when called again).
  virtual vesk::Status Close() = 0;
  // The absolute target directory.
  virtual const std::string& TargetDir() const = 0;
};

}  // namespace zip
