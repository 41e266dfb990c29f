/*
 * Exercises errno texts, complete writes and descriptor ownership against real pipes and /dev/null
 * rather than fakes. UniqueFd holds the pipe ends in the write tests, and its own test asks the
 * kernel through IsOpen whether a descriptor number is still live.
 */
#include "service/base/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace svc::base {
namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails once the
// number is closed.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ErrnoText, MatchesTheSystemTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "Permission denied");
  EXPECT_EQ(ErrnoText(EPIPE), "Broken pipe");
  EXPECT_EQ(ErrnoText(0), "Success");
  EXPECT_EQ(ErrnoText(98765), "Unknown error 98765");
}

TEST(WriteAll, WritesEverythingThroughAFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  // Far more than a pipe holds: the write is cut into partial writes.
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  // The pipe must be drained while the write runs, since a blocking write to a full pipe waits for
  // a reader.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(readEnd.Get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(WriteAll(writeEnd.Get(), data), 0);
  // Closing the write end gives the reader end of file; otherwise read() would block and join()
  // would never return.
  writeEnd.Reset();
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(WriteAll, ReportsTheErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd writeEnd(fds[1]);
  ::close(fds[0]);
  // SIGPIPE is ignored by the service; ignore it here too.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // With SIGPIPE at its default action, this write would kill the process before EPIPE could be
  // returned.
  EXPECT_EQ(WriteAll(writeEnd.Get(), "x"), EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(WriteAll(-1, ""), 0);  // nothing to write, nothing tried
}

TEST(UniqueFd, ClosesOnceAndOnlyWhatItOwns) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd d(raw);
    // Release gives up ownership without closing, so raw outlives the block and is reused below.
    EXPECT_EQ(d.Release(), raw);
    EXPECT_FALSE(d);
  }
  EXPECT_TRUE(IsOpen(raw));

  // Reset closes the old descriptor before taking the new one.
  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  {
    UniqueFd e(raw);
    e.Reset(other);
    EXPECT_FALSE(IsOpen(raw));
    EXPECT_TRUE(IsOpen(other));
  }
  EXPECT_FALSE(IsOpen(other));
}

}  // namespace
}  // namespace svc::base
