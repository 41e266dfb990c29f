#include "service/management/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace svc::management {

namespace {

constexpr size_t kNotYet = std::string_view::npos;

// Where one request ends in `in`, and whether the connection must close
// after it.
struct Frame {
  size_t length = 0;  // 0: not whole yet
  bool last = false;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The end of the header block (just past its empty line), or kNotYet. The
// first line is the request line whatever it holds, and only a line that is
// exactly CRLF ends the block: the parser the requests go to reads them so.
size_t HeadEnd(std::string_view in) {
  size_t pos = in.find('\n');
  if (pos == kNotYet) return kNotYet;
  for (++pos;;) {
    const size_t nl = in.find('\n', pos);
    if (nl == kNotYet) return kNotYet;
    if (nl == pos + 1 && in[pos] == '\r') return nl + 1;
    pos = nl + 1;
  }
}

// The value of the first header called `name` in a header block, trimmed of
// blanks; lines without a colon are not headers.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = head.find('\n') + 1;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    if (nl == kNotYet) nl = head.size();
    std::string_view line = head.substr(pos, nl - pos);
    pos = nl + 1;
    const size_t colon = line.find(':');
    if (colon == kNotYet || !EqualsIgnoreCase(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.remove_suffix(1);
    }
    return value;
  }
  return std::nullopt;
}

// The end of a chunked body that starts at `pos`, or kNotYet; a size line
// that is no hex number cannot be framed, and is reported as SIZE_MAX.
size_t ChunkedEnd(std::string_view in, size_t pos) {
  for (;;) {
    size_t nl = in.find('\n', pos);
    if (nl == kNotYet) return kNotYet;
    const std::string line(in.substr(pos, nl - pos));
    char* end = nullptr;
    errno = 0;
    const unsigned long long size = std::strtoull(line.c_str(), &end, 16);
    if (end == line.c_str() || errno == ERANGE) return SIZE_MAX;
    pos = nl + 1;
    if (size == 0) break;
    if (size > in.size() - pos) return kNotYet;
    pos += size;
    nl = in.find('\n', pos);  // the chunk's own CRLF
    if (nl == kNotYet) return kNotYet;
    pos = nl + 1;
  }
  // Trailer lines, up to the empty one.
  for (;;) {
    const size_t nl = in.find('\n', pos);
    if (nl == kNotYet) return kNotYet;
    const bool empty = nl == pos || (nl == pos + 1 && in[pos] == '\r');
    pos = nl + 1;
    if (empty) return pos;
  }
}

Frame FrameRequest(std::string_view in, size_t maxBytes) {
  const size_t headEnd = HeadEnd(in);
  if (headEnd == kNotYet) return {};
  const std::string_view head = in.substr(0, headEnd);
  if (auto te = HeaderValue(head, "Transfer-Encoding"); te && EqualsIgnoreCase(*te, "chunked")) {
    const size_t end = ChunkedEnd(in, headEnd);
    if (end == SIZE_MAX) return {in.size(), true};
    return {end == kNotYet ? 0 : end, false};
  }
  if (auto cl = HeaderValue(head, "Content-Length")) {
    // strtoull as the parser behind Serve reads it: what is no number is 0,
    // "-1" is huge.
    const unsigned long long length = std::strtoull(std::string(*cl).c_str(), nullptr, 10);
    // Too long to gather: the parser refuses it from its headers alone.
    if (length > maxBytes) return {headEnd, true};
    if (length > in.size() - headEnd) return {};
    return {headEnd + static_cast<size_t>(length), false};
  }
  return {headEnd, false};
}

Peer PeerOf(int fd, const sockaddr_storage& remote) {
  auto text = [](const sockaddr_storage& sa, std::string& ip, int& port) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa.ss_family == AF_INET) {
      const auto& in4 = reinterpret_cast<const sockaddr_in&>(sa);
      inet_ntop(AF_INET, &in4.sin_addr, buf, sizeof(buf));
      port = ntohs(in4.sin_port);
    } else if (sa.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
      inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof(buf));
      port = ntohs(in6.sin6_port);
    }
    ip = buf;
  };
  Peer p;
  text(remote, p.RemoteIp, p.RemotePort);
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) text(local, p.LocalIp, p.LocalPort);
  return p;
}

}  // namespace

struct Listener::Conn {
  base::UniqueFd fd;
  Peer peer;
  std::string in;   // received, not yet served
  std::string out;  // the reply being sent
  size_t sent = 0;
  bool closeAfterReply = false;
  bool peerDone = false;  // the client has shut its side
  int served = 0;
  Clock::time_point deadline;  // of the request being gathered, or of the reply being sent

  bool Writing() const { return sent < out.size(); }
};

errors::Result<std::unique_ptr<Listener>> Listener::Open(ListenerOptions options, Serve serve) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.Port);
  if (int rc = getaddrinfo(options.Host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return errors::Fail(std::string("resolve ") + options.Host + ": " + gai_strerror(rc));
  }
  base::UniqueFd listening;
  int err = 0;
  for (addrinfo* a = found; a != nullptr && !listening; a = a->ai_next) {
    base::UniqueFd fd(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR only: SO_REUSEPORT would let a second process share the
    // port without an error.
    int yes = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (a->ai_family == AF_INET6) {
      int no = 0;
      setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    }
    // A full backlog would make honest clients wait for SYN retries; the
    // loop drains it at once and applies the bounds itself.
    if (bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0 || listen(fd.Get(), SOMAXCONN) != 0) {
      err = errno;
      continue;
    }
    listening = std::move(fd);
  }
  freeaddrinfo(found);
  if (!listening) return errors::Fail("listen on " + options.Host + ":" + port + ": " + base::ErrnoText(err));

  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  if (getsockname(listening.Get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return errors::Fail("listen on " + options.Host + ":" + port + ": " + base::ErrnoText(errno));
  }
  const int boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return errors::Fail("eventfd: " + base::ErrnoText(errno));
  return std::unique_ptr<Listener>(
      new Listener(std::move(options), std::move(serve), std::move(listening), std::move(wake), boundPort));
}

Listener::Listener(ListenerOptions options, Serve serve, base::UniqueFd listening, base::UniqueFd wake, int port)
    : options_(std::move(options)),
      serve_(std::move(serve)),
      listening_(std::move(listening)),
      wake_(std::move(wake)),
      port_(port),
      loop_([this] { Run(); }) {}

Listener::~Listener() {
  const uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of a counter at its maximum.
  [[maybe_unused]] ssize_t n = write(wake_.Get(), &one, sizeof(one));
  loop_.join();
}

void Listener::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool accepting = now >= acceptPausedUntil_;
    Clock::time_point next = accepting ? Clock::time_point::max() : acceptPausedUntil_;
    fds.clear();
    fds.push_back({wake_.Get(), POLLIN, 0});
    fds.push_back({accepting ? listening_.Get() : -1, POLLIN, 0});  // poll skips a negative descriptor
    for (const auto& c : conns_) {
      fds.push_back({c->fd.Get(), static_cast<short>(c->Writing() ? POLLOUT : POLLIN), 0});
      next = std::min(next, c->deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, INT_MAX));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      // Only a shortage of kernel memory gets here; try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[0].revents != 0) return;
    const Clock::time_point t = Clock::now();
    // Connections accepted in this turn are not in fds: they come after.
    const size_t polled = conns_.size();
    for (size_t i = 0; i < polled; ++i) {
      if (fds[i + 2].revents == 0) continue;
      Conn& c = *conns_[i];
      if (!c.fd) continue;
      if (c.Writing()) {
        Send(c, t);
        if (c.fd && !c.Writing()) ServeWhole(c, t);
      } else {
        Receive(c, t);
      }
    }
    if (fds[1].revents != 0) Accept(t);
    for (const auto& c : conns_) {
      if (c->fd && c->deadline <= t) Drop(*c);
    }
    std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) { return !c->fd; });
  }
}

void Listener::Accept(Clock::time_point now) {
  // A bounded number per turn, so that a flood of connections cannot keep
  // the loop from the requests it holds.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage remote{};
    socklen_t len = sizeof(remote);
    base::UniqueFd fd(
        accept4(listening_.Get(), reinterpret_cast<sockaddr*>(&remote), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) {
      Peer peer = PeerOf(fd.Get(), remote);
      Admit(std::move(fd), std::move(peer), now);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // Out of descriptors: the pending connection stays readable, so stop
    // polling for it a while rather than spin.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      acceptPausedUntil_ = now + std::chrono::milliseconds(100);
      return;
    }
    // Anything else concerns that one connection (it was reset, say).
  }
}

void Listener::Admit(base::UniqueFd fd, Peer peer, Clock::time_point now) {
  auto mine = perClient_.find(peer.RemoteIp);
  if (mine != perClient_.end() && mine->second >= options_.MaxConnectionsPerClient) return;  // fd closes
  if (open_ >= options_.MaxConnections && !EvictLongestWaiting()) return;
  ++perClient_[peer.RemoteIp];
  ++open_;
  auto c = std::make_unique<Conn>();
  c->fd = std::move(fd);
  c->peer = std::move(peer);
  c->deadline = now + options_.RequestTimeout;
  conns_.push_back(std::move(c));
}

bool Listener::EvictLongestWaiting() {
  Conn* oldest = nullptr;
  for (const auto& c : conns_) {
    if (c->fd && !c->Writing() && (oldest == nullptr || c->deadline < oldest->deadline)) oldest = c.get();
  }
  if (oldest == nullptr) return false;
  Drop(*oldest);
  return true;
}

void Listener::Receive(Conn& c, Clock::time_point now) {
  char buf[16384];
  while (c.in.size() < options_.MaxRequestBytes) {
    const size_t room = std::min(sizeof(buf), options_.MaxRequestBytes - c.in.size());
    const ssize_t n = recv(c.fd.Get(), buf, room, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      c.peerDone = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    Drop(c);
    return;
  }
  ServeWhole(c, now);
}

void Listener::ServeWhole(Conn& c, Clock::time_point now) {
  while (c.fd && !c.Writing()) {
    Frame f = FrameRequest(c.in, options_.MaxRequestBytes);
    if (f.length == 0) {
      if (c.in.size() < options_.MaxRequestBytes) {
        if (c.peerDone) Drop(c);  // nothing more will come
        return;
      }
      f = {c.in.size(), true};
    }
    const bool last = f.last || c.served + 1 >= options_.MaxRequestsPerConnection;
    Reply r = serve_(std::string_view(c.in).substr(0, f.length), c.peer, last);
    c.in.erase(0, f.length);
    ++c.served;
    c.out = std::move(r.Bytes);
    c.sent = 0;
    c.closeAfterReply = r.Close || last;
    c.deadline = now + options_.RequestTimeout;
    if (c.out.empty()) {
      if (c.closeAfterReply) Drop(c);
      continue;
    }
    Send(c, now);
  }
}

void Listener::Send(Conn& c, Clock::time_point now) {
  while (c.Writing()) {
    const ssize_t n = send(c.fd.Get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    Drop(c);
    return;
  }
  c.out.clear();
  c.sent = 0;
  if (c.closeAfterReply) {
    Drop(c);
    return;
  }
  c.deadline = now + options_.RequestTimeout;  // the next request's time starts now
}

void Listener::Drop(Conn& c) {
  if (!c.fd) return;
  if (auto it = perClient_.find(c.peer.RemoteIp); it != perClient_.end() && --it->second <= 0) perClient_.erase(it);
  --open_;
  c.fd.Reset();
}

}  // namespace svc::management
