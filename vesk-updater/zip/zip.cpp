// Placeholder until the extractor is built.
#include "vesk-updater/zip/zip.h"

namespace zip {

struct Decompressor {};

const Decompressor& Deflate() {
  static const Decompressor d;
  return d;
}

vesk::Result<std::unique_ptr<Extractor>> Extractor::Open(const std::string&, const std::string&) {
  return vesk::Fail("zip: not a valid zip file");
}

}  // namespace zip
