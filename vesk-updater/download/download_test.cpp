// The download's own decisions, with a scripted client: which requests are made, with
// which proxy, what reaches the file, and which failures end the process.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#endif

#include "common/stdio.h"
#include "vesk-updater/download/download.h"
#include "vesk-updater/download/download_internal.h"
#include "vesk-updater/download/sha256.h"
#include "vesk-updater/log/log.h"

namespace download {
namespace {

// qemu-i386's user-mode emulation cannot join a thread started after a lease-break signal
// was handled (tests/emulator/lease_break_join.cpp shows it without our code, and the test
// emulator.lease_break_join says whether it is still so): the 32-bit Linux build, which
// runs only under that emulator, skips the cases where a download follows a broken lease.
#ifdef VESK_QEMU_USER
#define SKIP_WHERE_THE_EMULATOR_LOSES_JOINS()                                                       \
  GTEST_SKIP() << "qemu-i386: a thread started after a lease-break signal cannot be joined " \
                  "(tests/emulator/lease_break_join.cpp)"
#else
#define SKIP_WHERE_THE_EMULATOR_LOSES_JOINS() (void)0
#endif

struct Scripted {
  int status = 200;
  std::string location;
  std::string body;
  http::Stage stage = http::Stage::kComplete;  // kBody: fails after the body was handed over
  std::string reason;
  size_t piece = 7000;  // the size of the body's pieces as handed over
};

class FakeClient : public http::Client {
 public:
  std::map<std::string, Scripted> script;
  std::vector<std::string> calls;  // "<url> via <proxy or direct>"
  std::function<void()> midway;    // runs once half of a body has been handed over

  http::Outcome Get(const URL& url, const std::optional<Proxy>& proxy, http::Receiver& r) override {
    calls.push_back(url.String() + " via " + (proxy ? proxy->String() : "direct"));
    auto it = script.find(url.String());
    if (it == script.end()) return {http::Stage::kNoResponse, "no such host"};
    const Scripted& s = it->second;
    if (s.stage == http::Stage::kNoResponse) return {s.stage, s.reason};
    if (!r.Head(s.status, s.location)) return {http::Stage::kComplete, ""};
    // Hand the body over in uneven pieces.
    bool ran = false;
    for (size_t i = 0; i < s.body.size(); i += s.piece) {
      if (!r.Body(s.body.data() + i, std::min<size_t>(s.piece, s.body.size() - i))) return {http::Stage::kReceiver, ""};
      if (midway && !ran && i + s.piece >= s.body.size() / 2) {
        ran = true;
        midway();
      }
    }
    return {s.stage, s.reason};
  }
};

class FromURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk-dl-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "pkg.zip").string();
    vesk::logging::SetOutput([this](std::string_view m) { lines_.emplace_back(m); });
  }
  void TearDown() override {
    left_.Reset();
    vesk::logging::UseLogWriter();
    Verbose = false;
    std::filesystem::remove_all(dir_);
  }
  std::string Content() {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // In a death test's child the log goes to standard error, where the matcher looks.
  static void LogToStderr() {
    vesk::logging::SetOutput([](std::string_view m) { vesk::WriteStderr(m); });
  }

  std::filesystem::path dir_;
  Downloaded left_;  // what a download leaves for the verification after it
  std::string file_;
  std::vector<std::string> lines_;
  FakeClient client_;
  ProxyEnv env_;
};

std::string Sum(const std::string& data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  const auto d = h.Final();
  return HexLower(d.data(), d.size());
}

void Overwrite(const std::string& path, const std::string& data, std::ios::openmode mode) {
  std::fstream f(path, std::ios::binary | std::ios::out | mode);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string Chain(FakeClient& c, int redirects, const std::string& body) {
  for (int n = redirects; n > 0; --n)
    c.script["http://h/r/" + std::to_string(n)] = {302, "/r/" + std::to_string(n - 1), "moved", {}, ""};
  c.script["http://h/r/0"] = {200, "", body, {}, ""};
  return "http://h/r/" + std::to_string(redirects);
}

TEST_F(FromURLTest, NineRedirectsAreFollowedAndOnlyTheLastBodyIsStored) {
  const std::string body(100000, 'p');
  const std::string url = Chain(client_, 9, body);
  Verbose = true;
  auto got = FromURLWith(client_, env_, file_, url, &left_);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, file_);
  EXPECT_EQ(Content(), body);
  EXPECT_EQ(client_.calls.size(), 10u);
  EXPECT_EQ(lines_, (std::vector<std::string>{"Downloading " + url + " => " + file_ + "\n",
                                              "Downloaded 100000 bytes\n"}));
}

TEST_F(FromURLTest, TenthRedirectEndsTheProcess) {
  const std::string url = Chain(client_, 10, "x");
  EXPECT_EXIT(
      {
        LogToStderr();
        (void)FromURLWith(client_, env_, file_, url, &left_);
      },
      ::testing::ExitedWithCode(1), "^Get \"/r/0\": stopped after 10 redirects\n$");
}

TEST_F(FromURLTest, PiecesOfAnySizeArriveInOrder) {
  SKIP_WHERE_THE_EMULATOR_LOSES_JOINS();
  std::string body(200001, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + i / 977);
  for (size_t piece : {size_t{1}, size_t{7000}, kBufferSize, kBufferSize + 1, size_t{70000}, body.size()}) {
    client_.script["http://h/p"] = {200, "", body, {}, "", piece};
    Verbose = true;
    lines_.clear();
    ASSERT_TRUE(FromURLWith(client_, env_, file_, "http://h/p", &left_));
    EXPECT_EQ(Content(), body) << "pieces of " << piece;
    EXPECT_EQ(lines_.back(), "Downloaded 200001 bytes\n");
  }
}

TEST_F(FromURLTest, EachHopGetsItsOwnProxy) {
  env_.httpProxy = "hp:1";
  env_.httpsProxy = "sp:2";
  env_.noProxy = "direct.example";
  client_.script["http://a.example/x"] = {301, "https://b.example/y", "", {}, ""};
  client_.script["https://b.example/y"] = {307, "//direct.example/z", "", {}, ""};
  client_.script["https://direct.example/z"] = {200, "", "done", {}, ""};
  ASSERT_TRUE(FromURLWith(client_, env_, file_, "http://a.example/x", &left_));
  EXPECT_EQ(client_.calls, (std::vector<std::string>{"http://a.example/x via http://hp:1",
                                                     "https://b.example/y via http://sp:2",
                                                     "https://direct.example/z via direct"}));
  EXPECT_EQ(Content(), "done");
}

TEST_F(FromURLTest, RedirectStatusWithoutLocationIsStored) {
  SKIP_WHERE_THE_EMULATOR_LOSES_JOINS();
  client_.script["http://h/x"] = {302, "", "no location", {}, ""};
  ASSERT_TRUE(FromURLWith(client_, env_, file_, "http://h/x", &left_));
  EXPECT_EQ(Content(), "no location");
  // 300 and 304 are not followed either.
  client_.script["http://h/x"] = {300, "/elsewhere", "choices", {}, ""};
  ASSERT_TRUE(FromURLWith(client_, env_, file_, "http://h/x", &left_));
  EXPECT_EQ(Content(), "choices");
  EXPECT_EQ(client_.calls.size(), 2u);
}

TEST_F(FromURLTest, BrokenBodyKeepsWhatArrivedAndReturnsTheReason) {
  client_.script["http://h/x"] = {200, "", std::string(70000, 'b'), http::Stage::kBody, "unexpected EOF"};
  auto got = FromURLWith(client_, env_, file_, "http://h/x", &left_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "unexpected EOF");
  EXPECT_EQ(Content(), std::string(70000, 'b'));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(FromURLTest, RequestFailuresEndTheProcessWithTheRedactedURL) {
  struct Case {
    std::string url;
    std::string line;
  } cases[] = {
      {"http://u:pw@nowhere/x", "^Get \"http://u:xxxxx@nowhere/x\": no such host\n$"},
      {"mailto:x@y", "^Get \"mailto:xxxxx@y\": unsupported protocol scheme \"mailto\"\n$"},  // masked as user:pass@host
      {"http://h/%zz", "^Get \"http://h/%zz\": parse \"http://h/%zz\": invalid URL escape \"%zz\"\n$"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          LogToStderr();
          (void)FromURLWith(client_, env_, file_, c.url, &left_);
        },
        ::testing::ExitedWithCode(1), c.line)
        << c.url;
  }
  client_.script["http://h/bad"] = {302, "http://[::1/", "", {}, ""};
  EXPECT_EXIT(
      {
        LogToStderr();
        (void)FromURLWith(client_, env_, file_, "http://h/bad", &left_);
      },
      ::testing::ExitedWithCode(1), "^Get \"http://h/bad\": failed to parse Location header \"http://\\[::1/\": ");
}

// Rewrites path in place (no truncation) as another writer would; false when the file
// cannot be opened for writing.
bool WriteInPlace(const std::string& path, const std::string& data) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!f) return false;
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// The verification right after a download takes the digest the download made of the bytes
// it wrote, without reading the file, only when nobody else can have written the file
// since it was created. A writer that comes while the download writes, after it, or in the
// moment between the download's close and the verification's hold either finds the file
// shut (Windows: the download's handle shares no writing) or makes the verification read
// the file (Linux: its open breaks the download's write lease; the moment after the close
// is watched). Either way the sum is the sum of what the file holds.
TEST_F(FromURLTest, VerifyTakesTheDownloadsDigestOnlyWhenNobodyElseWrote) {
  SKIP_WHERE_THE_EMULATOR_LOSES_JOINS();
  std::string body(300001, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 1000);
  const std::string forged(body.size(), 'f');
  struct Case {
    const char* name;
    bool midway;      // writes while the download writes
    bool before;      // writes after the download, before the verification
    bool handover;    // writes between the download's close and the hold
    bool shut;        // the writer finds the file shut (the first two on Windows)
  };
#ifdef _WIN32
  const bool shutWhileOpen = true;
#else
  const bool shutWhileOpen = false;
#endif
  const Case cases[] = {
      {"nobody", false, false, false, false},
      {"while downloading", true, false, false, shutWhileOpen},
      {"after the download", false, true, false, shutWhileOpen},
      {"between close and hold", false, false, true, false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1000}, body.size()}) {
      std::optional<bool> wrote;
      auto write = [&] { wrote = WriteInPlace(file_, forged); };
      client_.script["http://h/p"] = {200, "", body, {}, "", piece};
      client_.midway = c.midway ? std::function<void()>(write) : nullptr;
      ASSERT_TRUE(FromURLWith(client_, env_, file_, "http://h/p", &left_));
      if (c.before) write();
      if (c.handover) afterDownloadClosed = write;
      const uint64_t reads = filesDigestedByReading;
      const bool anyWriter = c.midway || c.before || c.handover;
      // Verified against the body: a match exactly when the file holds the body.
      auto verified = VerifyChecksum(file_, Sum(body), &left_);
      afterDownloadClosed = nullptr;
      const std::string where = std::string(c.name) + ", pieces of " + std::to_string(piece);
      const bool intact = Content() == body;
      EXPECT_EQ(static_cast<bool>(verified), intact) << where;
      EXPECT_EQ(intact, !anyWriter || c.shut) << where;
      EXPECT_EQ(wrote, anyWriter ? std::optional<bool>(!c.shut) : std::nullopt) << where;
      // The download's digest is taken exactly when nobody wrote.
      EXPECT_EQ(filesDigestedByReading - reads, anyWriter && !c.shut ? 1u : 0u) << where;
    }
  }
}

// Held after its verification, the package cannot be written by anybody else until it is
// released. Windows: opens to write or delete it fail while the extractor's open (reading,
// sharing reading and deletion) succeeds.
TEST_F(FromURLTest, VerifiedPackageIsHeldUntilReleased) {
  Overwrite(file_, "package", {});
  auto verified = VerifyChecksum(file_, Sum("package"), &left_);
  ASSERT_TRUE(verified);
#ifdef _WIN32
  const std::wstring path = std::filesystem::path(file_).wstring();
  auto tryOpen = [&](DWORD access, DWORD share) {
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return err;
  };
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  EXPECT_EQ(tryOpen(GENERIC_WRITE, all), DWORD{ERROR_SHARING_VIOLATION});
  EXPECT_EQ(tryOpen(DELETE, all), DWORD{ERROR_SHARING_VIOLATION});
  EXPECT_EQ(tryOpen(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE), DWORD{0});
  verified->Release();
  EXPECT_EQ(tryOpen(GENERIC_WRITE, all), DWORD{0});
#else
  verified->Release();
  EXPECT_TRUE(WriteInPlace(file_, "package"));
  // While held, an open for writing ends the process at once with one line; the open goes
  // on only then, so the file keeps its bytes.
  EXPECT_EXIT(
      {
        LogToStderr();
        auto held = VerifyChecksum(file_, Sum("package"), &left_);
        if (!held) std::_Exit(7);
        std::thread([this] { WriteInPlace(file_, "forged!"); }).detach();
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(8);
      },
      ::testing::ExitedWithCode(1), "pkg.zip: opened for writing by another process\n");
  EXPECT_EQ(Content(), "package");
#endif
}

// Every other case reads the file: another name, a file replaced or grown since, a download
// that failed after a good one, a file that was there before.
TEST_F(FromURLTest, VerifyReadsAnyFileTheLastDownloadDidNotWriteInFull) {
  SKIP_WHERE_THE_EMULATOR_LOSES_JOINS();
  const std::string good(100000, 'g');
  const std::string other(100000, 'o');
  const std::string other2 = (dir_ / "other.zip").string();
  struct Case {
    const char* name;
    std::function<void()> after;  // what happens between download and verify
    std::string verified;  // which file is verified
    std::string content;   // what it holds then
  };
  client_.script["http://h/good"] = {200, "", good, {}, ""};
  // Broken off after the whole body: the same file at the same size as the good download.
  client_.script["http://h/cut"] = {200, "", other, http::Stage::kBody, "unexpected EOF"};
  const Case cases[] = {
      {"another file name", [&] { Overwrite(other2, good.substr(0, 99999) + "x", {}); }, other2,
       good.substr(0, 99999) + "x"},
#ifndef _WIN32
      // Windows: the download's file can be neither replaced nor written until it is verified.
      {"replaced by another file", [&] {
         Overwrite(other2, other, {});
         std::filesystem::rename(other2, file_);
       }, file_, other},
      {"grown", [&] { Overwrite(file_, "more", std::ios::app); }, file_, good + "more"},
#endif
      {"a failed download since", [&] {
         ASSERT_FALSE(FromURLWith(client_, env_, file_, "http://h/cut", &left_));
       }, file_, other},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(FromURLWith(client_, env_, file_, "http://h/good", &left_));
    c.after();
    Verbose = true;
    lines_.clear();
    EXPECT_FALSE(VerifyChecksum(c.verified, Sum(good), &left_)) << c.name;
    EXPECT_EQ(lines_, std::vector<std::string>{"Checksum mismatch! " + Sum(good) + " != " + Sum(c.content) + "\n"})
        << c.name;
    Verbose = false;
  }
}

// A mismatch after a download reports the downloaded bytes' sum; the download that follows
// brings its own digest.
TEST_F(FromURLTest, MismatchThenDownloadAgain) {
  client_.script["http://h/p"] = {200, "", "first", {}, ""};
  ASSERT_TRUE(FromURLWith(client_, env_, file_, "http://h/p", &left_));
  Verbose = true;
  auto bad = VerifyChecksum(file_, Sum("second"), &left_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Checksum mismatched");
  EXPECT_EQ(lines_.back(), "Checksum mismatch! " + Sum("second") + " != " + Sum("first") + "\n");
  client_.script["http://h/p"] = {200, "", "second", {}, ""};
  ASSERT_TRUE(FromURLWith(client_, env_, file_, "http://h/p", &left_));
  const uint64_t reads = filesDigestedByReading;
  EXPECT_TRUE(VerifyChecksum(file_, Sum("second"), &left_));
  EXPECT_EQ(filesDigestedByReading, reads);
}

// The download's digest goes only where the run passes it, and serves one verification.
TEST_F(FromURLTest, TheDigestGoesWhereTheRunPassesItOnce) {
  client_.script["http://h/p"] = {200, "", "package", {}, ""};
  ASSERT_TRUE(FromURLWith(client_, env_, file_, "http://h/p"));  // leaves nothing
  uint64_t reads = filesDigestedByReading;
  EXPECT_TRUE(VerifyChecksum(file_, Sum("package"), &left_));
  EXPECT_EQ(filesDigestedByReading - reads, 1u) << "no record: the file is read";
  ASSERT_TRUE(FromURLWith(client_, env_, file_, "http://h/p", &left_));
  reads = filesDigestedByReading;
  EXPECT_TRUE(VerifyChecksum(file_, Sum("package"), &left_));
  EXPECT_EQ(filesDigestedByReading, reads) << "the record's digest";
  EXPECT_TRUE(VerifyChecksum(file_, Sum("package"), &left_));
  EXPECT_EQ(filesDigestedByReading - reads, 1u) << "the record was used: the file is read";
}

}  // namespace
}  // namespace download
