#include "vesk-updater/download/digest_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace download {
namespace {

std::string Hex(const DigestThread::Digest& d) { return HexLower(d.data(), d.size()); }

std::string Direct(const std::string& data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  return Hex(h.Final());
}

// The stream in pieces of every size up to a whole buffer, many more pieces than buffers,
// so each buffer goes round the pool many times: the digest is the stream's, in order.
TEST(DigestThread, DigestsTheStreamInOrder) {
  std::string data(3 * DigestThread::kSlots * DigestThread::kSlotSize + 12345, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4093);
  for (size_t piece : {size_t{1} << 10, DigestThread::kSlotSize - 1, DigestThread::kSlotSize}) {
    DigestThread t;
    for (size_t at = 0; at < data.size(); at += piece) {
      const size_t n = std::min(piece, data.size() - at);
      char* buf = t.Acquire();
      std::memcpy(buf, data.data() + at, n);
      t.Submit(buf, n);
    }
    auto d = t.Finish();
    ASSERT_TRUE(d);
    EXPECT_EQ(Hex(*d), Direct(data)) << "pieces of " << piece;
  }
  DigestThread empty;
  EXPECT_EQ(Hex(*empty.Finish()), Direct(""));
}

// Dropped with every buffer queued and none finished: the thread ends, nothing waits.
TEST(DigestThread, EndsWithWorkQueued) {
  DigestThread t;
  for (size_t i = 0; i < DigestThread::kSlots; ++i) t.Submit(t.Acquire(), DigestThread::kSlotSize);
}

}  // namespace
}  // namespace download
