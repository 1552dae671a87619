// A worker's failure is reported whatever code the system gave it: only the extractor's
// own stop of a worker (an error of kind kStopped) is passed over.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>

#include "tests/zip/test_util.h"
#include "vesk-updater/zip/fs.h"
#include "vesk-updater/zip/zip.h"

namespace zip {
namespace {

// Fails every write of the file with the given OS code.
class WriteFailsWithCode : public testutil::ForwardingFs {
 public:
  WriteFailsWithCode(std::shared_ptr<FileSystem> base, int code) : ForwardingFs(std::move(base)), code_(code) {}

 protected:
  std::optional<vesk::Error> Before(const std::string& op, const std::string& path) override {
    if (op == "write") return vesk::Error{"write " + path + ": refused", code_};
    return std::nullopt;
  }

 private:
  int code_;
};

TEST(ExtractWorkerFailure, ReportedWhateverTheSystemsCode) {
  // INT_MIN and -2 are what the stop and the console's "changed" once were as codes; on
  // Windows a code is any 32-bit value.
  for (const int code : {5, INT_MIN, -2, -1}) {
    testutil::TempDir dir;
    const std::filesystem::path target = dir.path() / "t";
    std::filesystem::create_directory(target);
    const std::filesystem::path pkg = dir.path() / "pkg.zip";
    testutil::WriteBytes(pkg, testutil::Build({{.name = "f.txt", .data = std::string(70000, 'z'), .method = 8}}));
    auto layer = std::make_shared<WriteFailsWithCode>(NativeFileSystem(), code);
    auto ex = Extractor::Open(testutil::TempDir::U8(pkg), testutil::TempDir::U8(target), Options{2, layer});
    ASSERT_TRUE(ex) << ex.error().message;
    (*ex)->RegisterDecompressor(kMethodDeflate, Deflate());
    CancelToken never;
    auto st = (*ex)->Extract(never);
    (void)(*ex)->Close();
    ASSERT_FALSE(st) << "code " << code;
    EXPECT_EQ(st.error().message, "write " + testutil::TempDir::U8(target / "f.txt") + ": refused") << code;
    EXPECT_EQ(st.error().code, code);
  }
}

}  // namespace
}  // namespace zip
