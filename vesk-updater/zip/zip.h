// The ZIP extractor used by the update run: open, register the Deflate decoder, extract
// into the target directory with parallel workers, close.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace zip {

// Lets a caller stop an extraction; the updater never does.
struct CancelToken {
  std::atomic<bool> cancelled{false};
};

// Decoder for one compression method (opaque to the update run).
struct Decompressor;
// The Deflate (RFC 1951) decoder, for method 8.
const Decompressor& Deflate();

class Extractor {
 public:
  // Opens the archive and reads its whole central directory; targetDir is made absolute.
  static vesk::Result<std::unique_ptr<Extractor>> Open(const std::string& archivePath, const std::string& targetDir);
  virtual ~Extractor() = default;

  virtual void RegisterDecompressor(uint16_t method, const Decompressor& d) = 0;
  // Extracts every entry; no error once all are handled, else the first failure.
  virtual vesk::Status Extract(const CancelToken& cancel) = 0;
  // Releases the archive file.
  virtual vesk::Status Close() = 0;
};

}  // namespace zip
