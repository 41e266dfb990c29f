// Connections to one Redis server and the pool that shares them.
//
// A Connection is one blocking hiredis connection, authenticated when it was
// opened (AUTH when a password is set; database 0 is the server's default, so
// no SELECT is ever sent). It is used by one thread at a time: the pool hands
// it out and takes it back.
//
// A ConnectionPool bounds the number of open connections to one address to
// its size; callers beyond that wait for a connection to come back (at most
// the read time-out plus one second, and never past their context's
// deadline). Connections are opened lazily. A connection that saw an I/O
// error is closed instead of being returned, so a server that went away and
// came back gets fresh connections; the idle connections that were opened
// before such a failure are dropped with it, since they are most likely dead
// too. Thread-safe.
//
// Every blocking network step (dial, write, read) is bounded by its time-out
// (10 s by default) or by the time left before the context's deadline when
// that is shorter. The password never appears in an error text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/redisdb/client.h"

struct redisContext;

namespace svc::redisdb {

using Command = std::vector<std::string>;

// The errors of the connection layer that callers may want to recognise.
extern const errors::Error ErrClosed;       // "redis: client is closed"
extern const errors::Error ErrPoolTimeout;  // "redis: connection pool timeout"
extern const errors::Error ErrDeadline;     // "context deadline exceeded"
extern const errors::Error ErrCanceled;     // "context canceled"

// Pool size used when the configured size is 0 (or negative): ten
// connections per hardware thread.
int64_t DefaultPoolSize();

struct Endpoint {
  std::string host;
  int port = 0;
};
// "host:port", "[v6]:port"; the port must be a number in 1..65535.
errors::Result<Endpoint> ParseAddr(std::string_view addr);

struct PoolOptions {
  std::string addr;  // "host:port"
  std::string password;
  int64_t pool_size = 0;  // 0: DefaultPoolSize()
  std::chrono::milliseconds dial_timeout{10'000};
  std::chrono::milliseconds read_timeout{10'000};
  std::chrono::milliseconds write_timeout{10'000};
};

// The time-out for one blocking step: `limit`, or the time left before the
// context's deadline when shorter. Fails when the context is already done.
errors::Result<std::chrono::milliseconds> StepTimeout(const Context& ctx, std::chrono::milliseconds limit);

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static errors::Result<std::unique_ptr<Connection>> Dial(const PoolOptions& opts, std::chrono::milliseconds timeout);

  // Writes every command at once, then reads one reply per command. Server
  // error replies are replies (Kind::Error); a failure means the connection
  // itself failed, after which it is broken.
  errors::Result<std::vector<RawReply>> Roundtrip(const std::vector<Command>& cmds, std::chrono::milliseconds timeout);

  bool broken() const { return broken_; }
  // The peer closed the connection (as opposed to a time-out): a request on
  // a connection that sat idle in the pool may then be repeated on a fresh one.
  bool closed_by_peer() const { return closed_by_peer_; }
  bool reused = false;

 private:
  Connection(redisContext* c, std::string addr) : ctx_(c), addr_(std::move(addr)) {}
  errors::Error IoError();

  redisContext* ctx_;
  std::string addr_;
  std::chrono::milliseconds timeout_{-1};
  bool broken_ = false;
  bool closed_by_peer_ = false;
};

class ConnectionPool {
 public:
  explicit ConnectionPool(PoolOptions opts);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Borrows a connection, sends `cmds` and returns their replies. A request
  // that failed because the peer had closed a reused connection is repeated
  // once on a new connection.
  errors::Result<std::vector<RawReply>> Roundtrip(const Context& ctx, const std::vector<Command>& cmds);

  // Closes the idle connections and refuses further use; connections still
  // lent out are closed when they come back. A second Close fails with
  // ErrClosed.
  errors::Status Close();

  const PoolOptions& options() const { return opts_; }
  int64_t size() const { return size_; }
  // Open connections (idle and lent out).
  int64_t open() const;

 private:
  errors::Result<std::unique_ptr<Connection>> Get(const Context& ctx);
  void Put(std::unique_ptr<Connection> c);

  const PoolOptions opts_;
  const int64_t size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int64_t open_ = 0;
  bool closed_ = false;
};

}  // namespace svc::redisdb
