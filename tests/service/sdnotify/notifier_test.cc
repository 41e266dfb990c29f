#include "service/sdnotify/notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace svc::sdnotify {
namespace {

// A stand-in for the service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~NotifySocket() { close(fd_); }
  // Every datagram received until none arrives for 200 ms.
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    char buf[512];
    for (ssize_t n; (n = recv(fd_, buf, sizeof(buf), 0)) > 0;) got.emplace_back(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(Notifier, SendsReadyStoppingAndRateLimitedWatchdog) {
  testsupport::TempDir dir;
  const std::string path = dir.Path("notify");
  NotifySocket sock(path);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  setenv("WATCHDOG_USEC", "2000000", 1);  // 2 s: at most one WATCHDOG=1 per second
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);

  Notifier n;
  ASSERT_TRUE(n.Enabled());
  EXPECT_EQ(n.WatchdogInterval(), std::chrono::seconds(2));
  n.Ready();
  for (int i = 0; i < 50; ++i) n.Heartbeat(observe::Beat::kPoller, 0);
  n.Heartbeat(observe::Beat::kHandler, 1);  // handlers never pet the watchdog
  n.Stopping();
  EXPECT_EQ(sock.Drain(), (std::vector<std::string>{"READY=1", "WATCHDOG=1", "STOPPING=1"}));

  // Another process's watchdog settings are not ours.
  setenv("WATCHDOG_PID", "1", 1);
  Notifier other;
  EXPECT_EQ(other.WatchdogInterval().count(), 0);
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  unsetenv("NOTIFY_SOCKET");
}

TEST(Notifier, DoesNothingWithoutSystemd) {
  unsetenv("NOTIFY_SOCKET");
  Notifier n;
  EXPECT_FALSE(n.Enabled());
  n.Ready();  // must not fail or block
  n.Stopping();
  n.Heartbeat(observe::Beat::kPoller, 0);
}

}  // namespace
}  // namespace svc::sdnotify
