// Whole-entry Deflate decoding: an entry whose compressed data sits in one buffer is
// decoded in one call into a buffer of its recorded size (libdeflate), several times as
// fast as streaming it through zlib in 32 KiB pieces.
#pragma once

#include <cstddef>
#include <cstdint>

struct libdeflate_decompressor;

namespace zip {

// The CRC-32 of ZIP (IEEE 802.3), continued from crc over p[0, n); 0 starts it.
uint32_t Crc32(uint32_t crc, const uint8_t* p, size_t n);

class WholeInflater {
 public:
  // Throws std::bad_alloc when the decoder's tables cannot be had.
  WholeInflater();
  ~WholeInflater();
  WholeInflater(const WholeInflater&) = delete;
  WholeInflater& operator=(const WholeInflater&) = delete;

  // Decodes in[0, inLen) into out[0, outLen), outLen being the recorded uncompressed
  // size. True when the input begins with a complete Deflate stream that decodes to
  // exactly outLen bytes (what follows the stream's end is not looked at, as the
  // streaming decoder leaves it too); *crc is then the CRC-32 of out.
  //
  // False for anything else: a stream that is cut off or breaks the format, or decodes to
  // more or fewer bytes than outLen. The entry must then go through the streaming decoder,
  // whose error is the one to report: it alone knows the offset of bad input and which of
  // the checks fails first (more bytes than recorded stop it before bad input further
  // on). out's content is then undefined.
  bool Decode(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen, uint32_t* crc);

 private:
  libdeflate_decompressor* d_;
};

}  // namespace zip
