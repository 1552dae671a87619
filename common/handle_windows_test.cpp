#include "common/handle_windows.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesk
