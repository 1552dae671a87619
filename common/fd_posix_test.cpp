#include "common/fd_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh descriptor of the process's own, for the wrapper to own.
int OpenNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  return fd;
}

TEST(ScopedFdTest, NegativeValuesHoldNothing) {
  for (int none : {-1, -2}) {
    ScopedFd fd(none);
    EXPECT_FALSE(fd.valid());
    EXPECT_FALSE(fd);
    EXPECT_TRUE(fd.Close("nothing").has_value());
    fd.reset(none);
    EXPECT_FALSE(fd.valid());
  }
}

TEST(ScopedFdTest, ClosesWhenDestroyed) {
  const int raw = OpenNull();
  {
    ScopedFd fd(raw);
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(fd.get(), raw);
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(ScopedFdTest, MoveHandsOverWithoutClosing) {
  const int first = OpenNull(), second = OpenNull();
  {
    ScopedFd a(first);
    ScopedFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), first);
    EXPECT_TRUE(IsOpen(first));

    ScopedFd c(second);
    c = std::move(b);  // c's own descriptor is closed, b's taken over
    EXPECT_FALSE(IsOpen(second));
    EXPECT_EQ(c.get(), first);
    EXPECT_FALSE(b.valid());

    ScopedFd& same = c;
    c = std::move(same);  // itself: nothing closed, nothing lost
    EXPECT_EQ(c.get(), first);
    EXPECT_TRUE(IsOpen(first));
  }
  EXPECT_FALSE(IsOpen(first));
}

TEST(ScopedFdTest, ReleaseGivesUpAndResetCloses) {
  const int first = OpenNull();
  ScopedFd fd(first);
  EXPECT_EQ(fd.release(), first);
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(IsOpen(first));

  fd.reset(first);
  fd.reset(first);  // the same descriptor again is kept, not closed
  EXPECT_TRUE(IsOpen(first));
  const int second = OpenNull();
  fd.reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_TRUE(IsOpen(second));
  fd.reset();
  EXPECT_FALSE(IsOpen(second));
  EXPECT_FALSE(fd.valid());
}

// After Close the wrapper holds nothing: a second Close and the destructor leave alone the
// descriptor the system hands out next under the same number.
TEST(ScopedFdTest, CloseClosesOnce) {
  const int raw = OpenNull();
  int reused = -1;
  {
    ScopedFd fd(raw);
    EXPECT_TRUE(fd.Close("/dev/null").has_value());
    EXPECT_FALSE(fd.valid());
    EXPECT_FALSE(IsOpen(raw));
    reused = OpenNull();
    ASSERT_EQ(reused, raw);  // the lowest free number comes back
    EXPECT_TRUE(fd.Close("/dev/null").has_value());
  }
  EXPECT_TRUE(IsOpen(reused));
  ::close(reused);
}

TEST(ScopedFdTest, CloseReportsTheSystemsFailure) {
  const int stale = OpenNull();
  ASSERT_EQ(::close(stale), 0);  // the number now names nothing
  ScopedFd fd(stale);
  const Status s = fd.Close("/var/some file");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "close /var/some file: " + std::string(std::strerror(EBADF)));
  EXPECT_EQ(s.error().code, EBADF);
  EXPECT_FALSE(fd.valid());  // not tried again by the destructor
}

}  // namespace
}  // namespace vesk
