// Reading entries: the local header read with the data, ZIP64 offsets past 4 GiB, the CRC
// check after partial writes, and each worker's own package reader.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "tests/zip/scratch.h"
#include "tests/zip/test_util.h"
#include "vesk-updater/zip/fs.h"
#include "vesk-updater/zip/zip.h"

namespace zip {
namespace {

using namespace testutil;

// The local header, the data and its descriptor are read together when they fit; around
// and past that size, and with a local extra area longer than the central one, every byte
// still comes from the right place.
TEST(EntryReader, DataBesideTheLocalHeader) {
  std::string noise;
  uint32_t x = 1;
  for (int i = 0; i < 70000; ++i) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  const std::string longExtra = Field(0x7777, std::string(1000, 'e'));
  struct Case {
    size_t size;
    uint16_t method;
    bool descriptor;
    std::string localExtra;
  } cases[] = {
      {0, 0, true, ""},          {5, 0, false, longExtra},  {5, 8, true, longExtra},
      {32600, 0, true, ""},      {32700, 0, true, ""},      {32768 - 30 - 9, 0, false, ""},
      {32768, 0, true, ""},      {40000, 8, true, ""},      {70000, 0, true, longExtra},
      {20000, 8, false, longExtra},
  };
  Scratch s;
  std::vector<Crafted> entries;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    entries.push_back({.name = "f" + std::to_string(i), .data = noise.substr(0, c.size), .method = c.method,
                       .descriptor = c.descriptor, .descriptorSig = i % 2 == 0, .localExtra = c.localExtra});
  }
  auto st = s.Run(Build(entries), 2);
  ASSERT_TRUE(st) << st.error().message;
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ReadBytes(s.target / entries[i].name), entries[i].data) << i;
}

// A package larger than 4 GiB (a sparse file): the entries' local headers, the central
// directory and the end records lie past 2^32, reached through ZIP64 values.
TEST(EntryReader, EntriesPastFourGiB) {
  Scratch s;
  const uint64_t hole = (uint64_t{1} << 32) + 12345;
  const std::string text(100000, 'z');
  auto st = s.Run(Build({{.name = "d/stored.txt", .data = "stored past 4 GiB", .zip64 = true},
                         {.name = "d/deflated.txt", .data = text, .method = 8, .zip64 = true}},
                        true, "", hole),
                  2, nullptr, hole);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(ReadBytes(s.target / "d" / "stored.txt"), "stored past 4 GiB");
  EXPECT_EQ(ReadBytes(s.target / "d" / "deflated.txt"), text);
}

TEST(EntryReader, AlteredDataKeepsCompletedWrites) {
  for (uint16_t method : {0, 8}) {
    Scratch s;
    std::string data(40000, 'q');
    auto st = s.Run(Build({{.name = "f.bin", .data = data, .method = method, .crc = 1234}}), 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "zip: checksum error");
    EXPECT_EQ(ReadBytes(s.target / "f.bin"), data.substr(0, 32768)) << method;
    EXPECT_EQ(s.whole.tried, method == 8 ? 1u : 0u);
  }
}

// Which entries are decoded whole: Deflate, both sizes within the limit, a CRC-32 to
// check; their data read with the header or after it, up to the limit exactly.
TEST(EntryReader, WholeEntriesWithinTheLimit) {
  std::string noise;
  uint32_t x = 3;
  for (int i = 0; i < 300000; ++i) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  const std::string text = std::string(30000, 't') + noise.substr(0, 10000);
  const std::string stored0 = RawDeflate(noise.substr(0, 50000), 0);  // larger than its data
  struct Case {
    const char* what;
    Crafted entry;
    std::optional<uint64_t> limit;
    bool whole;
  } cases[] = {
      {"with the header's read", {.data = text, .method = 8}, 50000, true},
      {"read after the header's", {.data = noise, .method = 8}, std::nullopt, true},
      {"with a descriptor", {.data = noise.substr(0, 70000), .method = 8, .descriptor = true}, std::nullopt, true},
      {"both sizes at the limit", {.data = text, .method = 8}, text.size(), true},
      {"data one past the limit", {.data = text, .method = 8}, text.size() - 1, false},
      {"compressed size past the limit", {.data = noise.substr(0, 50000), .method = 8, .raw = stored0}, 50000, false},
      {"no CRC-32 recorded", {.data = text, .method = 8, .crc = 0}, std::nullopt, false},
      {"stored", {.data = text}, std::nullopt, false},
      {"streaming only", {.data = text, .method = 8}, 0, false},
  };
  for (const auto& c : cases) {
    Scratch s;
    s.wholeLimit = c.limit;
    Crafted e = c.entry;
    e.name = "f";
    auto st = s.Run(Build({e}), 1);
    ASSERT_TRUE(st) << c.what << ": " << st.error().message;
    EXPECT_EQ(ReadBytes(s.target / "f"), e.data) << c.what;
    EXPECT_EQ(s.whole.decoded, c.whole ? 1u : 0u) << c.what;
    EXPECT_EQ(s.whole.tried, c.whole ? 1u : 0u) << c.what;
  }
}

// Where the layer offers one, each worker reads the package through a reader of its own
// (on Windows one file object serves one read at a time); else through the shared one.
class OwnReaders : public testutil::ForwardingFs {
 public:
  OwnReaders(std::shared_ptr<FileSystem> base, bool canReopen)
      : ForwardingFs(base), base_(std::move(base)), canReopen_(canReopen) {}
  std::atomic<bool> sharedClosed{false};
  std::atomic<int> reopened{0};
  vesk::Result<std::unique_ptr<ReaderAt>> OpenPackage(const std::string& p) override {
    auto r = base_->OpenPackage(p);
    if (!r) return r;
    return std::unique_ptr<ReaderAt>(new Reader(this, std::move(*r), p, true));
  }

 protected:
  std::optional<vesk::Error> Before(const std::string&, const std::string&) override { return std::nullopt; }

 private:
  class Reader : public ReaderAt {
   public:
    Reader(OwnReaders* fs, std::unique_ptr<ReaderAt> r, std::string path, bool shared)
        : fs_(fs), r_(std::move(r)), path_(std::move(path)), shared_(shared) {}
    vesk::Result<size_t> ReadAt(uint64_t off, void* buf, size_t n) override {
      if (shared_ && fs_->sharedClosed) return vesk::Fail("read through the shared reader");
      return r_->ReadAt(off, buf, n);
    }
    uint64_t Size() const override { return r_->Size(); }
    vesk::Result<std::unique_ptr<ReaderAt>> Reopen() override {
      if (!fs_->canReopen_) return vesk::Fail("cannot reopen");
      ++fs_->reopened;
      auto r = fs_->base_->OpenPackage(path_);
      if (!r) return r;
      return std::unique_ptr<ReaderAt>(new Reader(fs_, std::move(*r), path_, false));
    }

   private:
    OwnReaders* fs_;
    std::unique_ptr<ReaderAt> r_;
    std::string path_;
    bool shared_;
  };
  std::shared_ptr<FileSystem> base_;
  bool canReopen_;
};

TEST(Workers, EachWorkerReadsThroughItsOwnReader) {
  for (bool canReopen : {true, false}) {
    Scratch s;
    std::vector<Crafted> entries;
    for (int i = 0; i < 200; ++i)
      entries.push_back({.name = "f" + std::to_string(i), .data = std::string(100 * i, 'r'), .method = 8});
    const fs::path pkg = s.dir.path() / "pkg.zip";
    WriteBytes(pkg, Build(entries));
    auto layer = std::make_shared<OwnReaders>(NativeFileSystem(), canReopen);
    auto ex = Extractor::Open(TempDir::U8(pkg), s.T(), Options{3, layer});
    ASSERT_TRUE(ex) << ex.error().message;
    (*ex)->RegisterDecompressor(kMethodDeflate, Deflate());
    // With readers of their own, the workers never touch the shared one.
    layer->sharedClosed = canReopen;
    CancelToken never;
    auto st = (*ex)->Extract(never);
    ASSERT_TRUE(st) << canReopen << ": " << st.error().message;
    EXPECT_EQ(ReadBytes(s.target / "f199"), entries[199].data);
    if (canReopen) {
      EXPECT_GE(layer->reopened.load(), 1);
      EXPECT_LE(layer->reopened.load(), 3);
    }
  }
}

}  // namespace
}  // namespace zip
