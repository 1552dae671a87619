#include "vesk-updater/download/gunzip.h"

#include <gtest/gtest.h>

#include <string>

namespace download::http {
namespace {

TEST(IsGzipCoding, OnlyTheOfferedCodingInAnyCase) {
  struct Case {
    const char* value;
    bool gzip;
  } cases[] = {
      {"gzip", true},       {"GZIP", true},          {"Gzip", true},      {"gZiP", true},
      {" gzip\t", true},    {"x-gzip", true},        {"X-Gzip", true},    {"gzip,", true},
      {"deflate", false},   {"br", false},           {"zstd", false},     {"compress", false},
      {"identity", false},  {"", false},             {"gzip, br", false}, {"br, gzip", false},
      {"gzip,gzip", false}, {"gzip;q=1", false},     {"gzipx", false},    {"x-gzip2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGzipCoding(c.value), c.gzip) << '"' << c.value << '"';
}

std::string Compress(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class Collect : public Receiver {
 public:
  bool Head(int, const std::string&) override { return true; }
  vesk::Status Body(const char* data, size_t size) override {
    if (refuse) return vesk::Fail("no space");
    body.append(data, size);
    return {};
  }
  std::string body;
  bool refuse = false;
};

std::string Text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  return s.substr(0, n);
}

TEST(Gunzip, DecodesWholeSplitAndSeveralMembers) {
  const std::string a = Text(200'000), b = Text(1'000);
  struct Case {
    const char* name;
    std::string raw;
    size_t piece;
    std::string want;
  } cases[] = {
      {"one feed", Compress(a), 1 << 30, a},
      {"byte by byte", Compress(b), 1, b},
      {"two members", Compress(a) + Compress(b), 5000, a + b},
      {"empty member", Compress(""), 1 << 30, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gunzip g;
    Collect r;
    bool refused = false;
    for (size_t i = 0; i < c.raw.size(); i += c.piece)
      ASSERT_EQ(g.Feed(c.raw.data() + i, std::min(c.piece, c.raw.size() - i), r, &refused), "");
    EXPECT_TRUE(g.Ended());
    EXPECT_EQ(r.body, c.want);
  }
}

TEST(Gunzip, BrokenBodies) {
  const std::string gz = Compress(Text(100'000));
  std::string corrupt = gz;
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;

  Gunzip cut;
  Collect r;
  bool refused = false;
  EXPECT_EQ(cut.Feed(gz.data(), gz.size() - 10, r, &refused), "");
  EXPECT_FALSE(cut.Ended());  // the client reports "unexpected EOF"

  Gunzip bad;
  EXPECT_EQ(bad.Feed(corrupt.data(), corrupt.size(), r, &refused).rfind("gzip: ", 0), 0u);

  Gunzip trailing;
  const std::string junk = gz + "not a member";
  EXPECT_EQ(trailing.Feed(junk.data(), junk.size(), r, &refused).rfind("gzip: ", 0), 0u);

  Gunzip refusedBody;
  Collect full;
  full.refuse = true;
  EXPECT_NE(refusedBody.Feed(gz.data(), gz.size(), full, &refused), "");
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace download::http
