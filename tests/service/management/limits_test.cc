// The endpoint against clients that send slowly, too much, or too many
// connections, over real sockets. Each client that must count as a client
// of its own binds a source address of its own on loopback (127.0.0.2 ...).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "service/base/posix.h"
#include "service/management/endpoint.h"

namespace svc::management {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An endpoint with the limits `set` gives it.
std::unique_ptr<Endpoint> Open(const std::function<void(Options&)>& set) {
  Options o;
  set(o);
  o.Addr = "127.0.0.1:0";
  o.JobType = "cmd";
  o.Version = "v9.9.9";
  auto made = Endpoint::New(std::move(o));
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return made ? std::move(*made) : nullptr;
}

base::UniqueFd ConnectFrom(const std::string& source, int port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ADD_FAILURE() << "connect from " << source << ": " << base::ErrnoText(errno);
    return {};
  }
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the endpoint closed it: what the reader sees says so
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the endpoint sends until it closes the connection (a reset
// counts as closing), or nullopt if it is still open after `limit`.
std::optional<std::string> ReadToClose(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      return got;
    }
  }
}

// The status of each reply in a connection's bytes, read by their framing
// (Content-Length); -1 for bytes that are no reply.
std::vector<int> Statuses(std::string_view bytes) {
  std::vector<int> out;
  while (!bytes.empty()) {
    const size_t headEnd = bytes.find("\r\n\r\n");
    if (!bytes.starts_with("HTTP/1.1 ") || headEnd == std::string_view::npos) {
      out.push_back(-1);
      break;
    }
    out.push_back(std::stoi(std::string(bytes.substr(9, 3))));
    size_t length = 0;
    const std::string head(bytes.substr(0, headEnd));
    if (size_t at = head.find("\r\nContent-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 18));
    }
    bytes.remove_prefix(std::min(bytes.size(), headEnd + 4 + length));
  }
  return out;
}

// The operator's report, two hundred times over: clients that send a
// request line and then a header line every second. The probes keep being
// answered, and each slow client is closed at its deadline although its
// bytes never stopped coming.
TEST(ManagementLimits, SlowClientsCannotHoldUpTheProbes) {
  constexpr int kSlow = 200;
  constexpr auto kDeadline = 3000ms;
  constexpr auto kSlack = 1500ms;
  auto ep = Open([&](Options& o) {
    o.HeaderTimeout = kDeadline;
    o.MaxConnections = 256;
  });
  ASSERT_TRUE(ep);
  const int port = ep->Port();

  struct Slow {
    base::UniqueFd fd;
    Clock::time_point opened;
    std::optional<Clock::duration> closedAfter;
    std::string answer;
  };
  std::vector<Slow> slow(kSlow);
  for (int i = 0; i < kSlow; ++i) {
    // Taken before the connect: the server counts the deadline from its
    // accept, which may come before this thread is scheduled again.
    slow[i].opened = Clock::now();
    slow[i].fd = ConnectFrom("127.0.0." + std::to_string(2 + i), port);
    ASSERT_TRUE(slow[i].fd);
    SendAll(slow[i].fd.Get(), "GET /health/live HTTP/1.1\r\n");
  }

  std::atomic<bool> stop{false};
  int probes = 0;
  int unanswered = 0;
  Clock::duration slowest{};
  std::thread prober([&] {
    while (!stop) {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(5s);
      const auto t0 = Clock::now();
      auto res = cli.Get("/health/live");
      slowest = std::max(slowest, Clock::now() - t0);
      ++probes;
      if (!res || res->status != 200) ++unanswered;
      std::this_thread::sleep_for(50ms);
    }
  });

  auto lastLine = Clock::now();
  int line = 0;
  const auto giveUp = Clock::now() + kDeadline + kSlack + 1s;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Slow*> open;
    for (Slow& s : slow) {
      if (s.closedAfter) continue;
      fds.push_back({s.fd.Get(), POLLIN, 0});
      open.push_back(&s);
    }
    if (open.empty() || Clock::now() > giveUp) break;
    if (Clock::now() - lastLine >= 1s) {
      const std::string header = "X-Trickle-" + std::to_string(++line) + ": still coming\r\n";
      for (Slow* s : open) SendAll(s->fd.Get(), header);
      lastLine = Clock::now();
    }
    poll(fds.data(), fds.size(), 20);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[512];
      const ssize_t n = recv(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        open[i]->answer.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno == ECONNRESET) {
        open[i]->closedAfter = Clock::now() - open[i]->opened;
      }
    }
  }
  stop = true;
  prober.join();

  using ms = std::chrono::milliseconds;
  Clock::duration latestClose{};
  for (int i = 0; i < kSlow; ++i) {
    ASSERT_TRUE(slow[i].closedAfter) << "slow client " << i << " still open after " << line << " header lines";
    // The deadline runs from the accept, which follows the connect.
    EXPECT_GE(*slow[i].closedAfter, kDeadline) << "slow client " << i;
    EXPECT_LE(*slow[i].closedAfter, kDeadline + kSlack) << "slow client " << i;
    EXPECT_EQ(slow[i].answer, "") << "slow client " << i;
    latestClose = std::max(latestClose, *slow[i].closedAfter);
  }
  EXPECT_GE(line, 2);  // the trickle went on past the point a per-read timeout would reset
  EXPECT_GE(probes, 10);
  EXPECT_EQ(unanswered, 0) << "of " << probes;
  // A bound far below the three seconds the probes used to miss, and wide
  // enough for a loaded machine; what was measured is printed.
  EXPECT_LT(slowest, 1s);
  std::cout << "probes: " << probes << ", slowest "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()
            << " us; slow clients closed after at most " << std::chrono::duration_cast<ms>(latestClose).count()
            << " ms (deadline " << kDeadline.count() << " ms)\n";
  RecordProperty("slowest_probe_us",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
}

// Idle connections opened in order from the given addresses, then a probe
// from 127.0.0.1; afterwards each idle connection sends a whole request and
// is answered, or finds itself closed.
TEST(ManagementLimits, ConnectionBoundsStillLetTheProbeIn) {
  struct Case {
    const char* name;
    int64_t maxConnections;
    int64_t maxPerClient;
    std::vector<std::string> idleFrom;
    std::vector<bool> answered;
  } cases[] = {
      {"one address over its bound",
       64,
       2,
       {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"},
       {true, true, false, true}},
      {"the bound in all replaces the longest waiting",
       3,
       8,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
       {false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A deadline no step below comes near, so only a bound closes anything.
    auto ep = Open([&](Options& o) {
      o.HeaderTimeout = 60s;
      o.MaxConnections = c.maxConnections;
      o.MaxConnectionsPerClient = c.maxPerClient;
    });
    ASSERT_TRUE(ep);
    std::vector<base::UniqueFd> idle;
    for (const std::string& from : c.idleFrom) idle.push_back(ConnectFrom(from, ep->Port()));
    // Accepted after every idle one (the listen queue is in order).
    auto probe = httplib::Client("127.0.0.1", ep->Port()).Get("/health/live");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 200);
    for (size_t i = 0; i < idle.size(); ++i) {
      SendAll(idle[i].Get(), "GET /health/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      auto got = ReadToClose(idle[i].Get(), 5s);
      ASSERT_TRUE(got) << "connection " << i << " neither answered nor closed";
      EXPECT_EQ(Statuses(*got), c.answered[i] ? std::vector<int>{200} : std::vector<int>{})
          << "connection " << i << " from " << c.idleFrom[i];
    }
  }
}

// What one connection sends, in pieces sent apart, and the replies it gets
// before the endpoint closes it.
TEST(ManagementLimits, RequestsAreFramedAndBounded) {
  const std::string get = "GET /health/live HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string getLast = "GET /health/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string six;
  for (int i = 0; i < 6; ++i) six += get;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<int> statuses;
  } cases[] = {
      {"pipelined on one connection",
       {get + "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
       {200, 200}},
      {"a chunked body, then the next request",
       {"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + getLast},
       {405, 200}},
      {"a sized body, then the next request",
       {"PUT /health/live HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /nope HTTP/1.1\r\nConnection: "
        "close\r\n\r\n"},
       {405, 404}},
      {"a request in pieces", {"GET /health/li", "ve HTTP/1.1\r\nHo", "st: x\r\nConnection: close\r\n", "\r\n"}, {200}},
      {"a body in pieces",
       {"POST /metrics HTTP/1.1\r\nContent-Length: 6\r\nConnection: close\r\n\r\nab", "cd", "ef"},
       {405}},
      {"headers longer than the limit",
       {"GET /metrics HTTP/1.1\r\nX-Big: " + std::string(5000, 'x') + "\r\n\r\n"},
       {400}},
      {"a body longer than the limit", {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"}, {413}},
      {"five requests per connection", {six}, {200, 200, 200, 200, 200}},
      {"HTTP/1.0 closes after its answer", {"GET /health/live HTTP/1.0\r\n\r\n"}, {200}},
      {"a request that never ends, closed at its deadline", {"GET /health/live HTTP/1.1\r\nHost: x\r\n"}, {}},
  };
  auto ep = Open([](Options& o) {
    o.HeaderTimeout = 1000ms;
    o.MaxRequestSize = 4096;
  });
  ASSERT_TRUE(ep);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = ConnectFrom("127.0.0.1", ep->Port());
    ASSERT_TRUE(fd);
    for (const std::string& piece : c.pieces) {
      SendAll(fd.Get(), piece);
      std::this_thread::sleep_for(30ms);
    }
    auto got = ReadToClose(fd.Get(), 5s);
    ASSERT_TRUE(got) << "still open";
    EXPECT_EQ(Statuses(*got), c.statuses) << *got;
  }
}

TEST(ManagementLimits, LimitsOutOfRangeAreRefusedNamingTheKey) {
  struct Case {
    std::function<void(Options&)> set;
    std::string error;
  } cases[] = {
      {[](Options& o) { o.HeaderTimeout = 0ms; }, "Management.HeaderTimeout 0 is below 1"},
      {[](Options& o) {
         o.MaxConnections = 0;
         o.MaxConnectionsPerClient = -1;
       },
       "Management.MaxConnections 0 is below 1; Management.MaxConnectionsPerClient -1 is below 1"},
      {[](Options& o) { o.MaxRequestSize = 100; }, "Management.MaxRequestSize 100 is below 1024"},
      {[](Options& o) { o.MaxConnections = 1 << 20; }, "Management.MaxConnections 1048576 is above 65535"},
  };
  ASSERT_TRUE(Validate(Options{}));
  for (const Case& c : cases) {
    Options o;
    o.Addr = "127.0.0.1:0";
    c.set(o);
    EXPECT_EQ(Validate(o).error().Text(), c.error);
    auto made = Endpoint::New(o);
    ASSERT_FALSE(made.has_value()) << c.error;
    EXPECT_EQ(made.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace svc::management
