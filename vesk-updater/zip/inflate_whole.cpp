// Whole-entry Deflate decoding on libdeflate.
#include "vesk-updater/zip/inflate_whole.h"

#include <libdeflate.h>

#include <new>

namespace zip {

uint32_t Crc32(uint32_t crc, const uint8_t* p, size_t n) { return libdeflate_crc32(crc, p, n); }

WholeInflater::WholeInflater() : d_(libdeflate_alloc_decompressor()) {
  if (!d_) throw std::bad_alloc();
}

WholeInflater::~WholeInflater() { libdeflate_free_decompressor(d_); }

bool WholeInflater::Decode(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen, uint32_t* crc) {
  size_t took = 0, made = 0;
  // Given the counts to fill, libdeflate accepts a stream followed by other bytes, and
  // one that decodes to fewer bytes than out holds; more than that is INSUFFICIENT_SPACE.
  if (libdeflate_deflate_decompress_ex(d_, in, inLen, out, outLen, &took, &made) != LIBDEFLATE_SUCCESS) return false;
  if (made != outLen) return false;
  *crc = libdeflate_crc32(0, out, outLen);
  return true;
}

}  // namespace zip
