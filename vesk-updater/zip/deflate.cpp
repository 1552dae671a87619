// Method 8 on zlib's raw inflate.
#include <zlib.h>

#include <climits>

#include "vesk-updater/zip/archive.h"
#include "vesk-updater/zip/zip.h"

namespace zip {
namespace {

class Inflater : public Decoder {
 public:
  Inflater() {
    s_ = {};
    ok_ = inflateInit2(&s_, -MAX_WBITS) == Z_OK;
  }
  ~Inflater() override {
    if (ok_) inflateEnd(&s_);
  }
  void Reset() override {
    if (ok_) inflateReset(&s_);
    consumed_ = 0;
  }
  vesk::Result<Step> Decode(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen, bool inputDone) override {
    if (!ok_) return vesk::Fail("flate: cannot set up the decoder");
    s_.next_in = const_cast<Bytef*>(in);
    s_.avail_in = static_cast<uInt>(inLen > UINT_MAX ? UINT_MAX : inLen);
    s_.next_out = out;
    s_.avail_out = static_cast<uInt>(outLen > UINT_MAX ? UINT_MAX : outLen);
    const uInt inBefore = s_.avail_in, outBefore = s_.avail_out;
    const int rc = inflate(&s_, Z_NO_FLUSH);
    Step st;
    st.consumed = inBefore - s_.avail_in;
    st.produced = outBefore - s_.avail_out;
    consumed_ += st.consumed;
    if (rc == Z_STREAM_END) {
      st.end = true;
      return st;
    }
    if (rc == Z_DATA_ERROR) {
      return vesk::Fail("flate: corrupt input before offset " + std::to_string(consumed_) + " (" +
                        (s_.msg ? s_.msg : "invalid data") + ")");
    }
    if (rc == Z_MEM_ERROR) return vesk::Fail("flate: out of memory");
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      if (inputDone && s_.avail_in == 0 && st.produced == 0 && s_.avail_out > 0) return vesk::Fail(kUnexpectedEof);
      return st;
    }
    return vesk::Fail("flate: decoder error " + std::to_string(rc));
  }

 private:
  z_stream s_;
  bool ok_ = false;
  // Compressed bytes taken so far, for the error's offset: zlib's own count (uLong) has
  // only 32 bits on Windows.
  uint64_t consumed_ = 0;
};

class DeflateMethod : public Decompressor {
 public:
  std::unique_ptr<Decoder> NewDecoder() const override { return std::make_unique<Inflater>(); }
};

}  // namespace

const Decompressor& Deflate() {
  static const DeflateMethod d;
  return d;
}

}  // namespace zip
