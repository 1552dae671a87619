// The Deflate decoder on its own: the offset its error names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk-updater/zip/zip.h"

namespace zip {
namespace {

// The offset counts every compressed byte the decoder took, past 4 GiB too. More than
// 4 GiB of input is fed cheaply as one stored block of 65,535 bytes, over and over (a
// copy for the decoder), then a block of the reserved type 3.
TEST(Deflate, ErrorOffsetCountsPast4GiB) {
  auto d = Deflate().NewDecoder();
  d->Reset();
  std::vector<uint8_t> block = {0x00, 0xFF, 0xFF, 0x00, 0x00};  // not final, stored, LEN 65535, NLEN
  block.resize(5 + 65535, 'z');
  std::vector<uint8_t> out(65536);
  uint64_t fed = 0;
  while (fed <= (uint64_t{1} << 32)) {
    auto step = d->Decode(block.data(), block.size(), out.data(), out.size(), false);
    ASSERT_TRUE(step) << step.error().message;
    ASSERT_EQ(step->consumed, block.size());
    ASSERT_EQ(step->produced, 65535u);
    fed += step->consumed;
  }
  const uint8_t bad = 0x07;  // final block of type 3
  auto step = d->Decode(&bad, 1, out.data(), out.size(), true);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message,
            "flate: corrupt input before offset " + std::to_string(fed + 1) + " (invalid block type)");

  // A reset starts the count again.
  d->Reset();
  step = d->Decode(&bad, 1, out.data(), out.size(), true);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message, "flate: corrupt input before offset 1 (invalid block type)");
}

}  // namespace
}  // namespace zip
