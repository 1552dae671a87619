// The whole-entry decoder: it succeeds exactly where the stream decodes, complete, to the
// recorded size, and declines everything else (the streaming decoder then gives the error;
// the extractor's failure table runs on both paths).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/zip/test_util.h"
#include "vesk-updater/zip/inflate_whole.h"

namespace zip {
namespace {

using testutil::Crc;
using testutil::RawDeflate;

std::string Noise(size_t n) {
  std::string s;
  uint32_t x = 7;
  while (s.size() < n) s.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  return s;
}

std::string Text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "The quick brown fox jumps over the lazy dog " + std::to_string(i) + ". ";
  s.resize(n);
  return s;
}

TEST(WholeInflate, DecodesExactlyTheRecordedSizeElseDeclines) {
  const std::string text = Text(100000);
  const std::string big = Text(3 << 20) + Noise(1 << 20);  // many blocks of both kinds
  const std::string deflated = RawDeflate(text);
  std::string badType = deflated;
  badType[0] = static_cast<char>(0xFF);  // final block of the reserved type 3
  // A final stored block whose length and its complement disagree.
  const std::string badStored("\x01\x05\x00\x00\x00hello", 10);
  struct Case {
    const char* what;
    std::string in;
    std::string data;  // what the stream holds
    size_t recorded;
    bool whole;
  } cases[] = {
      {"dynamic blocks", deflated, text, text.size(), true},
      {"stored blocks", RawDeflate(Noise(200000), 0), Noise(200000), 200000, true},
      {"a fixed-code block", RawDeflate("abcabcabc"), "abcabcabc", 9, true},
      {"several MiB, many blocks", RawDeflate(big), big, big.size(), true},
      {"an empty stream", RawDeflate(""), "", 0, true},
      {"bytes after the stream's end", deflated + "trailing bytes", text, text.size(), true},
      {"recorded size one more", deflated, text, text.size() + 1, false},
      {"recorded size one less", deflated, text, text.size() - 1, false},
      {"recorded size zero", deflated, text, 0, false},
      {"cut in the middle", deflated.substr(0, deflated.size() / 2), text, text.size(), false},
      {"last byte missing", deflated.substr(0, deflated.size() - 1), text, text.size(), false},
      {"no input", "", "", 10, false},
      {"no input, nothing recorded", "", "", 0, false},
      {"reserved block type", badType, text, text.size(), false},
      {"stored length check", badStored, "hello", 5, false},
  };
  WholeInflater w;
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.recorded);
    uint32_t crc = 0xDEADBEEF;
    const bool done = w.Decode(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), out.data(), out.size(), &crc);
    ASSERT_EQ(done, c.whole) << c.what;
    if (!done) continue;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.data) << c.what;
    EXPECT_EQ(crc, Crc(c.data)) << c.what;
  }
}

// One decoder serves entry after entry: a declined entry leaves nothing behind.
TEST(WholeInflate, ReusedAfterADeclinedEntry) {
  WholeInflater w;
  const std::string a = Text(5000), b = Noise(5000);
  const std::string da = RawDeflate(a), db = RawDeflate(b);
  std::vector<uint8_t> out(5000);
  uint32_t crc = 0;
  EXPECT_FALSE(w.Decode(reinterpret_cast<const uint8_t*>(da.data()), da.size() / 2, out.data(), out.size(), &crc));
  ASSERT_TRUE(w.Decode(reinterpret_cast<const uint8_t*>(db.data()), db.size(), out.data(), out.size(), &crc));
  EXPECT_EQ(std::string(out.begin(), out.end()), b);
  EXPECT_EQ(crc, Crc(b));
}

// The CRC-32 continues over pieces as zlib's does, from any split.
TEST(WholeInflate, Crc32ContinuesOverPieces) {
  const std::string d = Noise(100003);
  const auto* p = reinterpret_cast<const uint8_t*>(d.data());
  for (size_t cut : {size_t{0}, size_t{1}, size_t{32768}, size_t{99999}, d.size()}) {
    EXPECT_EQ(Crc32(Crc32(0, p, cut), p + cut, d.size() - cut), Crc(d)) << cut;
  }
  EXPECT_EQ(Crc32(0, nullptr, 0), 0u);
}

}  // namespace
}  // namespace zip
