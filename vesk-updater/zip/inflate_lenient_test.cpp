// Codes the Deflate format forbids that the whole-entry decoder (libdeflate) still decodes,
// while the streaming decoder (zlib) refuses them. Each stream below is written bit by bit
// with exactly one such code. What the extractor does with it: where the entry's recorded
// CRC-32 matches what the whole-entry decoder made, the entry is extracted with those
// bytes; where it does not, the entry is streamed and fails with the streaming decoder's
// error. So no byte is written that the CRC-32 does not vouch for.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/zip/scratch.h"
#include "tests/zip/test_util.h"
#include "vesk-updater/zip/inflate_whole.h"

namespace zip {
namespace {

using namespace testutil;

// Bits in Deflate's order: values from their lowest bit, Huffman codewords from their
// highest.
class Bits {
 public:
  void Put(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) Bit((v >> i) & 1);
  }
  void PutCode(uint32_t code, int len) {
    for (int i = len - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  std::string Bytes() const { return out_; }

 private:
  void Bit(uint32_t b) {
    if (used_ == 0) out_.push_back('\0');
    out_.back() = static_cast<char>(static_cast<uint8_t>(out_.back()) | (b << used_));
    used_ = (used_ + 1) % 8;
  }
  std::string out_;
  int used_ = 0;
};

// The canonical codewords of a list of code lengths (0: the symbol has none).
struct Code {
  std::vector<int> lens;
  std::vector<uint32_t> codes;
};
Code Canonical(std::vector<int> lens) {
  int count[16] = {};
  for (int l : lens) ++count[l];
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) next[bits] = code = (code + count[bits - 1]) << 1;
  Code c;
  c.codes.resize(lens.size());
  for (size_t s = 0; s < lens.size(); ++s)
    if (lens[s]) c.codes[s] = next[lens[s]]++;
  c.lens = std::move(lens);
  return c;
}

constexpr int kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                              31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                               193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A raw Deflate stream together with the bytes it decodes to.
struct Stream {
  Bits bits;
  std::string out;
  Code lit, dist;

  void Fixed(bool final) {
    bits.Put(final, 1);
    bits.Put(1, 2);
    std::vector<int> l(288, 8);
    for (int s = 144; s < 256; ++s) l[s] = 9;
    for (int s = 256; s < 280; ++s) l[s] = 7;
    lit = Canonical(l);
    dist = Canonical(std::vector<int>(32, 5));
  }
  // A dynamic block's header. The code lengths go through a complete code-length code, one
  // symbol each, unless lensAs gives the code-length symbols (with their repeat bits) and
  // precode the code-length code's own lengths.
  void Dynamic(bool final, const std::vector<int>& litLens, const std::vector<int>& distLens,
               std::optional<std::vector<std::pair<int, int>>> lensAs = std::nullopt,
               std::optional<std::vector<int>> precode = std::nullopt) {
    static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    bits.Put(final, 1);
    bits.Put(2, 2);
    bits.Put(static_cast<uint32_t>(litLens.size() - 257), 5);
    bits.Put(static_cast<uint32_t>(distLens.size() - 1), 5);
    bits.Put(19 - 4, 4);
    std::vector<int> pl(19, 4);
    for (int s = 13; s < 19; ++s) pl[s] = 5;  // 13/16 + 6/32: complete
    if (precode) pl = *precode;
    for (int s : kOrder) bits.Put(static_cast<uint32_t>(pl[s]), 3);
    const Code pre = Canonical(pl);
    std::vector<std::pair<int, int>> seq;
    if (lensAs) {
      seq = *lensAs;
    } else {
      for (int l : litLens) seq.push_back({l, 0});
      for (int l : distLens) seq.push_back({l, 0});
    }
    for (auto [sym, rep] : seq) {
      bits.PutCode(pre.codes[sym], pre.lens[sym]);
      if (sym == 16) bits.Put(static_cast<uint32_t>(rep), 2);
      if (sym == 17) bits.Put(static_cast<uint32_t>(rep), 3);
      if (sym == 18) bits.Put(static_cast<uint32_t>(rep), 7);
    }
    lit = Canonical(litLens);
    dist = Canonical(distLens);
  }
  void Sym(int s) { bits.PutCode(lit.codes[s], lit.lens[s]); }
  void Lit(char c) {
    Sym(static_cast<uint8_t>(c));
    out.push_back(c);
  }
  void End() { Sym(256); }
  // A match written with the given symbols and extra bits, copying length bytes from
  // distance back (what those symbols decode to).
  void MatchAs(int lsym, uint32_t lextra, int nl, int dsym, uint32_t dextra, int nd, int length, int distance) {
    Sym(lsym);
    bits.Put(lextra, nl);
    bits.PutCode(dist.codes[dsym], dist.lens[dsym]);
    bits.Put(dextra, nd);
    for (int i = 0; i < length; ++i) out.push_back(out[out.size() - static_cast<size_t>(distance)]);
  }
  // A match through the symbols the format gives it.
  void Match(int length, int distance) {
    int l = 28;
    while (kLenBase[l] > length) --l;
    int d = 29;
    while (kDistBase[d] > distance) --d;
    MatchAs(257 + l, static_cast<uint32_t>(length - kLenBase[l]), kLenExtra[l], d,
            static_cast<uint32_t>(distance - kDistBase[d]), kDistExtra[d], length, distance);
  }
  // Bytes up to a size, as matches of the last byte.
  void FillTo(size_t n) {
    while (out.size() < n) Match(static_cast<int>(std::min<size_t>(258, std::max<size_t>(3, n - out.size()))), 1);
  }
};

struct Lenient {
  const char* what;
  Stream s;
  bool decoded;  // whether the whole-entry decoder makes the bytes (else it declines too)
  std::string reason;  // the streaming decoder's
};

// Lit/len code lengths where the given symbols have codewords of length n and no other has.
std::vector<int> Lens(size_t count, std::initializer_list<int> syms, int n) {
  std::vector<int> l(count, 0);
  for (int s : syms) l[static_cast<size_t>(s)] = n;
  return l;
}

std::vector<Lenient> Cases() {
  std::vector<Lenient> cases;
  auto add = [&](const char* what, bool decoded, const char* reason, auto&& write) {
    Lenient c{what, {}, decoded, reason};
    write(c.s);
    cases.push_back(std::move(c));
  };
  // Symbols 286 and 287 have codewords in the fixed code but no meaning: decoded as length
  // 258 without extra bits.
  for (int sym : {286, 287}) {
    add(sym == 286 ? "literal/length symbol 286" : "literal/length symbol 287", true, "invalid literal/length code", [&](Stream& s) {
      s.Fixed(true);
      s.Lit('a');
      s.Lit('b');
      s.MatchAs(sym, 0, 0, 1, 0, 0, 258, 2);
      s.End();
    });
  }
  // Distance symbols 30 and 31: decoded as symbol 29's base 24577 with 13 extra bits.
  for (int sym : {30, 31}) {
    add(sym == 30 ? "distance symbol 30" : "distance symbol 31", true, "invalid distance code", [&](Stream& s) {
      s.Fixed(true);
      s.Lit('b');
      s.Lit('a');
      s.FillTo(24600);
      s.Lit('c');
      // Back to the first byte.
      const int d = static_cast<int>(s.out.size());
      s.MatchAs(257, 0, 0, sym, static_cast<uint32_t>(d - 24577), 13, 3, d);
      s.End();
    });
  }
  // A dynamic block may declare up to 286 literal/length and 30 distance codes; the 5-bit
  // fields reach 288 and 32. Here the extra symbols have codewords and are used.
  add("288 literal/length and 32 distance codes", true, "too many length or distance symbols", [&](Stream& s) {
    std::vector<int> dl(32, 0);
    dl[0] = dl[31] = 1;
    s.Dynamic(true, Lens(288, {'a', 256, 286, 287}, 2), dl);
    s.Lit('a');
    s.MatchAs(287, 0, 0, 0, 0, 0, 258, 1);
    s.MatchAs(286, 0, 0, 0, 0, 0, 258, 1);
    s.End();
  });
  // Declared but without codewords: no other difference.
  add("287 literal/length and 31 distance codes, unused", true, "too many length or distance symbols", [&](Stream& s) {
    s.Dynamic(true, Lens(287, {'a', 256}, 1), Lens(31, {0, 1}, 1));
    s.Lit('a');
    s.Lit('a');
    s.End();
  });
  // A code-length code with one codeword of one bit: every code length is then that one
  // symbol, and no such code of 257 or more symbols can be used (all lengths equal: too
  // many, or too few and not a single codeword; zeros: no end-of-block). Declined by both.
  add("code-length code of a single one-bit codeword", false, "invalid code lengths set", [&](Stream& s) {
    std::vector<int> pre(19, 0);
    pre[0] = 1;
    std::vector<std::pair<int, int>> zeros(258, {0, 0});
    s.Dynamic(true, Lens(257, {}, 0), Lens(1, {}, 0), zeros, pre);
    s.bits.Put(0, 16);
    s.out = "x";
  });
  // An empty distance code (a block that needs no match may have one), used by a match:
  // decoded as distance 1, taking one bit.
  add("empty distance code used by a match", true, "invalid distance code", [&](Stream& s) {
    s.Dynamic(true, Lens(258, {'a', 'b', 256, 257}, 2), Lens(1, {}, 0));
    s.Lit('a');
    s.Lit('b');
    s.Sym(257);
    s.bits.Put(1, 1);
    s.out += "bbb";
    s.End();
  });
  // A distance code of one codeword (of one bit, "0"); "1" is none, decoded as the same.
  add("codeword 1 of a one-codeword distance code", true, "invalid distance code", [&](Stream& s) {
    s.Dynamic(true, Lens(258, {'a', 'b', 256, 257}, 2), Lens(4, {3}, 1));
    for (char c : std::string("abab")) s.Lit(c);
    s.Sym(257);
    s.bits.PutCode(1, 1);
    s.out += "aba";
    s.End();
  });
  // A literal/length code holding end-of-block alone: "1" ends the block too.
  add("codeword 1 of a literal/length code of end-of-block alone", true, "invalid literal/length code", [&](Stream& s) {
    s.Dynamic(false, Lens(257, {256}, 1), Lens(1, {0}, 1));
    s.bits.PutCode(1, 1);
    s.Fixed(true);
    s.Lit('z');
    s.End();
  });
  // The code lengths of both codes are one sequence of HLIT + HDIST; a repeat may cross from
  // one code into the other, not past the end. The lengths past it are dropped.
  for (int rep : {16, 17, 18}) {
    const char* what = rep == 16   ? "code-length repeat 16 past the end"
                       : rep == 17 ? "code-length repeat 17 past the end"
                                   : "code-length repeat 18 past the end";
    add(what, true, "invalid bit length repeat", [&](Stream& s) {
      std::vector<int> ll = Lens(257, {'a', 256}, 1);
      std::vector<int> dl = Lens(1, {0}, rep == 16 ? 1 : 0);
      std::vector<std::pair<int, int>> seq;
      for (int i = 0; i < 257; ++i) seq.push_back({ll[static_cast<size_t>(i)], 0});
      // One length is left; the repeat writes 3 (16: the previous length, 1; 17: zeros)
      // or 11 (18: zeros).
      seq.push_back({rep, 0});
      s.Dynamic(true, ll, dl, seq);
      s.Lit('a');
      s.End();
    });
  }
  return cases;
}

const std::string kFlate = "flate: corrupt input before offset ";

TEST(LenientDeflate, WholeDecoderAcceptsStreamingDecoderRefuses) {
  WholeInflater w;
  for (Lenient& c : Cases()) {
    SCOPED_TRACE(c.what);
    const std::string in = c.s.bits.Bytes();
    const std::string& want = c.s.out;
    // The whole-entry decoder, on its own.
    std::vector<uint8_t> out(want.size());
    uint32_t crc = 0;
    const bool done = w.Decode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out.data(), out.size(), &crc);
    ASSERT_EQ(done, c.decoded);
    if (done) {
      EXPECT_EQ(std::string(out.begin(), out.end()), want);
      EXPECT_EQ(crc, Crc(want));
    }
    // The streaming decoder refuses the stream.
    {
      Scratch s;
      s.wholeLimit = 0;
      auto st = s.Run(Build({{.name = "a", .data = want, .method = 8, .raw = in}}), 1);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message.rfind(kFlate, 0), 0u) << st.error().message;
      // The reason names the very code the stream was written with.
      EXPECT_NE(st.error().message.find("(" + c.reason + ")"), std::string::npos) << st.error().message;
    }
  }
}

// The extractor: bytes the recorded CRC-32 vouches for are extracted; with any other CRC-32
// the entry fails with the streaming decoder's error, as it would without the whole-entry
// decoder.
TEST(LenientDeflate, ExtractedOnlyWhereTheCrcVouches) {
  for (Lenient& c : Cases()) {
    SCOPED_TRACE(c.what);
    const std::string in = c.s.bits.Bytes();
    const std::string& want = c.s.out;
    {
      Scratch s;
      auto st = s.Run(Build({{.name = "a", .data = want, .method = 8, .raw = in}}), 1);
      if (c.decoded) {
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(ReadBytes(s.target / "a"), want);
        EXPECT_EQ(s.whole.decoded.load(), 1u);
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message.rfind(kFlate, 0), 0u) << st.error().message;
      }
    }
    {
      Scratch s;
      auto st = s.Run(Build({{.name = "a", .data = want, .method = 8, .crc = Crc(want) ^ 1, .raw = in}}), 1);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message.rfind(kFlate, 0), 0u) << st.error().message;
      EXPECT_EQ(s.whole.decoded.load(), 0u);
      if (fs::exists(s.target / "a")) {
        EXPECT_NE(ReadBytes(s.target / "a"), want);
      }
    }
  }
}

}  // namespace
}  // namespace zip
