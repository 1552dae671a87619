// The one content coding the client offers, gzip, handled the same on every system: which
// Content-Encoding values name it, and its decoder (zlib).
#pragma once

#include <string>
#include <string_view>

#include <zlib.h>

#include "vesk-updater/download/http.h"

namespace download::http {

// The request header that offers it.
inline constexpr const char* kAcceptEncoding = "Accept-Encoding: gzip";

// Whether a response's Content-Encoding (its header lines joined by ",") names the gzip
// coding alone: "gzip" or its old alias "x-gzip", in any letter case, blanks around it
// ignored. Any other value, a list of several codings included, leaves the body as
// received: the checksum then decides.
bool IsGzipCoding(std::string_view contentEncoding);

// Decodes a gzip body (one or more members, as gzip tools write them) and hands each
// decoded piece of at most 32 KiB to the receiver.
class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Feeds raw bytes. Returns the failure text ("gzip: <reason>"), or empty; when the
  // receiver refuses a piece, sets *receiverFailed and returns a non-empty text.
  std::string Feed(const char* data, size_t size, Receiver& r, bool* receiverFailed);
  // Whether the data fed so far ends at the end of a member (a complete body).
  bool Ended() const { return ended_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  char out_[32 * 1024];
};

}  // namespace download::http
