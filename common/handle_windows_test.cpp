#include "common/handle_windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Records what it is asked to close instead of closing it.
struct RecordingCloser {
  static inline std::vector<HANDLE> closed;
  static bool Close(HANDLE h) {
    closed.push_back(h);
    return true;
  }
};
using Recorded = BasicScopedHandle<RecordingCloser>;

HANDLE Fake(uintptr_t n) { return reinterpret_cast<HANDLE>(n); }

class ScopedHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { RecordingCloser::closed.clear(); }
  const std::vector<HANDLE>& closed() const { return RecordingCloser::closed; }
};

TEST_F(ScopedHandleTest, NeitherNullNorInvalidValueIsAHandle) {
  for (HANDLE none : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
    {
      Recorded h(none);
      EXPECT_FALSE(h.valid());
      EXPECT_FALSE(h);
      EXPECT_TRUE(h.close());
      h.reset(none);
    }
    EXPECT_TRUE(closed().empty());
  }
}

TEST_F(ScopedHandleTest, ClosesOnceWhenDestroyed) {
  { Recorded h(Fake(8)); EXPECT_TRUE(h.valid()); }
  EXPECT_EQ(closed(), std::vector<HANDLE>{Fake(8)});
}

TEST_F(ScopedHandleTest, MoveHandsOverWithoutClosing) {
  {
    Recorded a(Fake(8));
    Recorded b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), Fake(8));
    EXPECT_TRUE(closed().empty());

    Recorded c(Fake(12));
    c = std::move(b);  // c's own handle is closed, b's taken over
    EXPECT_EQ(closed(), std::vector<HANDLE>{Fake(12)});
    EXPECT_EQ(c.get(), Fake(8));
    EXPECT_FALSE(b.valid());

    Recorded& same = c;
    c = std::move(same);  // itself: nothing closed, nothing lost
    EXPECT_EQ(c.get(), Fake(8));
  }
  EXPECT_EQ(closed(), (std::vector<HANDLE>{Fake(12), Fake(8)}));
}

TEST_F(ScopedHandleTest, ReleaseGivesUpAndResetCloses) {
  Recorded h(Fake(8));
  EXPECT_EQ(h.release(), Fake(8));
  EXPECT_FALSE(h.valid());
  h.reset(Fake(12));
  h.reset(Fake(12));  // the same handle again is kept, not closed
  EXPECT_TRUE(closed().empty());
  h.reset(Fake(16));
  EXPECT_EQ(closed(), std::vector<HANDLE>{Fake(12)});
  h.reset();
  EXPECT_EQ(closed(), (std::vector<HANDLE>{Fake(12), Fake(16)}));
  EXPECT_FALSE(h.valid());
}

TEST_F(ScopedHandleTest, CloseReportsTheSystemsAnswerOnce) {
  struct Refusing {
    static bool Close(HANDLE) { return false; }
  };
  BasicScopedHandle<Refusing> h(Fake(8));
  EXPECT_FALSE(h.close());
  EXPECT_FALSE(h.valid());
  EXPECT_TRUE(h.close());  // nothing left to close
}

// A real kernel object: closed by the wrapper, the raw value no longer names anything.
TEST(ScopedHandle, ClosesAKernelHandle) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(IsHandle(raw));
  DWORD flags = 0;
  {
    ScopedHandle owner(raw);
    ScopedHandle moved(std::move(owner));
    EXPECT_TRUE(GetHandleInformation(raw, &flags));
  }
  EXPECT_FALSE(GetHandleInformation(raw, &flags));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// One file reached by two names (a hard link) and by two handles is one identity; another
// file, even with the same bytes, is another.
TEST(FileIdentity, OneFileOneIdentityAnotherFileAnother) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vesk-identity-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  for (const char* name : {"a", "b"}) std::ofstream(dir / name, std::ios::binary) << "same bytes";
  fs::create_hard_link(dir / "a", dir / "a2");
  auto open = [](const fs::path& p) {
    return ScopedHandle(CreateFileW(p.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  const ScopedHandle a = open(dir / "a"), a2 = open(dir / "a2"), again = open(dir / "a"), b = open(dir / "b");
  ASSERT_TRUE(a && a2 && again && b);
  FileIdentity ia, ia2, iagain, ib;
  ASSERT_TRUE(IdentityOf(a.get(), &ia));
  ASSERT_TRUE(IdentityOf(a2.get(), &ia2));
  ASSERT_TRUE(IdentityOf(again.get(), &iagain));
  ASSERT_TRUE(IdentityOf(b.get(), &ib));
  EXPECT_EQ(ia, ia2);
  EXPECT_EQ(ia, iagain);
  EXPECT_FALSE(ia == ib);
  EXPECT_FALSE(IdentityOf(INVALID_HANDLE_VALUE, &ib));
}

}  // namespace
}  // namespace vesk
