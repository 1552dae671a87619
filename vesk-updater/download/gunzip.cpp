#include "vesk-updater/download/gunzip.h"

#include "common/text.h"

namespace download::http {

bool IsGzipCoding(std::string_view value) {
  int codings = 0;
  bool gzip = false;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view item = vesk::TrimSpace(value.substr(0, comma));
    if (!item.empty()) {
      ++codings;
      const std::string lower = vesk::AsciiLower(item);
      gzip = lower == "gzip" || lower == "x-gzip";
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return codings == 1 && gzip;
}

Gunzip::Gunzip() { ok_ = inflateInit2(&z_, 15 + 16) == Z_OK; }
Gunzip::~Gunzip() { inflateEnd(&z_); }

std::string Gunzip::Feed(const char* data, size_t size, Receiver& r, bool* receiverFailed) {
  if (!ok_) return "gzip: cannot start the decoder";
  while (size > 0) {
    // zlib counts in 32 bits: feed a large piece in parts.
    const uInt part = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = part;
    while (z_.avail_in > 0) {
      if (ended_) {
        // Another member follows.
        if (inflateReset(&z_) != Z_OK) return "gzip: invalid header";
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_);
      z_.avail_out = sizeof out_;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data");
      const size_t n = sizeof out_ - z_.avail_out;
      if (n > 0 && !r.Body(out_, n)) {
        *receiverFailed = true;
        return "write failed";
      }
      if (rc == Z_STREAM_END) ended_ = true;
      if (rc == Z_BUF_ERROR && n == 0) break;
    }
    data += part;
    size -= part;
  }
  return "";
}

}  // namespace download::http
