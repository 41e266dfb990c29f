// The management endpoint's socket side: one thread that accepts
// connections and gathers HTTP/1.1 requests with non-blocking I/O, and hands
// each whole request to a Serve function on that same thread. No thread ever
// waits on one client, so a client that sends its headers a byte at a time,
// or not at all, holds up nobody else; it only holds one connection, until
// its deadline.
//
// Limits (ListenerOptions), each a bound on what outside input can hold:
// - RequestTimeout: the time a connection has for each request, counted
//   from its accept, or from the end of the previous reply, until the whole
//   request (line, headers, body) has arrived; and again for taking the
//   reply. A connection over it is closed without an answer, however
//   steadily its bytes come.
// - MaxConnectionsPerClient: connections open at once from one remote
//   address; one more is closed as soon as it is accepted.
// - MaxConnections: connections open at once in all. At the bound, a new
//   connection takes the place of the one that has waited longest for its
//   request (connections sending a reply are kept), so that a probe is
//   answered even while slow clients from many addresses fill the bound.
// - MaxRequestBytes: what one request may bring; a longer one is handed
//   over as far as it came (with last set) and the connection closed after
//   the answer, so the parser behind Serve answers it (400, 413).
// - MaxRequestsPerConnection: requests served on one kept-alive connection.
//
// Requests are framed as HTTP/1.1 frames them: the header block ends at the
// first empty line; a body is as long as Content-Length says, or runs to the
// zero-length chunk of a chunked one. Pipelined requests are served one by
// one, each reply sent in full before the next request is served.
//
// Threads: Open starts the loop thread; everything below (connections,
// buffers, counts) belongs to it alone, so there is no lock. The destructor
// wakes it, joins it and closes every connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/base/posix.h"
#include "service/errors/errors.h"

namespace svc::management {

struct ListenerOptions {
  std::string Host;  // as getaddrinfo takes it; the first address that binds is used
  int Port = 0;      // 0 picks a free one
  std::chrono::milliseconds RequestTimeout{5000};
  int MaxConnections = 64;
  int MaxConnectionsPerClient = 8;
  size_t MaxRequestBytes = 64 * 1024;
  int MaxRequestsPerConnection = 5;
};

struct Peer {
  std::string RemoteIp;
  int RemotePort = 0;
  std::string LocalIp;
  int LocalPort = 0;
};

struct Reply {
  std::string Bytes;   // sent as they are
  bool Close = false;  // close the connection once they are sent
};

// Called on the loop thread with one whole request. `last` is set when the
// connection will be closed after this reply whatever the reply says: the
// request outgrew MaxRequestBytes (it is then what arrived of it), its body
// cannot be framed, or it is the connection's MaxRequestsPerConnection-th.
using Serve = std::function<Reply(std::string_view request, const Peer& peer, bool last)>;

class Listener {
 public:
  // Binds and listens; fails with the system's reason, leaving nothing open.
  static errors::Result<std::unique_ptr<Listener>> Open(ListenerOptions options, Serve serve);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }

 private:
  struct Conn;
  using Clock = std::chrono::steady_clock;

  Listener(ListenerOptions options, Serve serve, base::UniqueFd listening, base::UniqueFd wake, int port);
  void Run();
  void Accept(Clock::time_point now);
  void Admit(base::UniqueFd fd, Peer peer, Clock::time_point now);
  bool EvictLongestWaiting();
  void Receive(Conn& c, Clock::time_point now);
  void ServeWhole(Conn& c, Clock::time_point now);
  void Send(Conn& c, Clock::time_point now);
  void Drop(Conn& c);

  const ListenerOptions options_;
  const Serve serve_;
  const base::UniqueFd listening_;
  const base::UniqueFd wake_;  // an eventfd the destructor writes to stop the loop
  const int port_;
  // The loop thread's alone from here on.
  std::vector<std::unique_ptr<Conn>> conns_;  // closed ones are swept after each turn
  int open_ = 0;
  std::unordered_map<std::string, int> perClient_;  // open connections by remote address
  Clock::time_point acceptPausedUntil_{};           // out of descriptors: accept again from then
  std::thread loop_;                                // last: started once the rest is in place
};

}  // namespace svc::management
