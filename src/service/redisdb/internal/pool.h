// Connections to one Redis server and the pool that shares them.
//
// A Connection is one blocking hiredis connection, authenticated when it was
// opened (AUTH when a password is set; database 0 is the server's default, so
// no SELECT is ever sent). It is used by one thread at a time: the pool lends
// it out as a PooledConnection, which gives it back when destroyed.
//
// A ConnectionPool bounds the number of open connections to one address to
// its size; callers beyond that wait for a connection to come back (at most
// the read time-out plus one second, and never past their context's
// deadline). Connections are opened lazily. A connection that saw an I/O
// error is closed instead of being returned, so a server that went away and
// came back gets fresh connections; the idle connections that were opened
// before such a failure are dropped with it, since they are most likely dead
// too. An idle connection is checked before it is lent out (a non-blocking
// peek): one the server has closed meanwhile is dropped unused, so that no
// command is written to a connection known to be dead. The pool itself never
// sends a command twice; it reports how far a failed exchange got (Failure)
// and leaves repeating to the caller (internal/retry.h). Thread-safe.
//
// Every blocking network step (dial, write, read) is bounded by its time-out
// (10 s by default) or by the time left before the context's deadline when
// that is shorter. The password never appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/mutex.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/redisdb/client.h"

struct redisContext;

namespace svc::redisdb {

using Command = std::vector<std::string>;

// Pool size used when the configured size is 0 (or negative): ten
// connections per hardware thread.
int64_t DefaultPoolSize();

struct Endpoint {
  std::string Host;
  int Port = 0;
};
// "host:port", "[v6]:port"; the port must be a number in 1..65535.
errors::Result<Endpoint> ParseAddr(std::string_view addr);

// How far a failed exchange got, which decides whether it may be repeated.
enum class Failure {
  kFinal,     // not to be repeated: the context ended, the client was closed,
              // the pool timed out, or the server refused AUTH
  kNotSent,   // nothing reached the server: the connection could not be
              // opened (refused, unreachable, dial time-out)
  kMaybeRan,  // written, then the connection broke or timed out before every
              // reply came: the commands may have run
};

struct PoolOptions {
  std::string Addr;  // "host:port"
  std::string Password;
  int64_t PoolSize = 0;  // 0: DefaultPoolSize()
  std::chrono::milliseconds DialTimeout{10'000};
  std::chrono::milliseconds ReadTimeout{10'000};
  std::chrono::milliseconds WriteTimeout{10'000};
};

// The time-out for one blocking step: `limit`, or the time left before the
// context's deadline when shorter. Fails when the context is already done.
errors::Result<std::chrono::milliseconds> StepTimeout(const Context& ctx, std::chrono::milliseconds limit);

class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects and authenticates; `how` tells a refused AUTH (kFinal) from a
  // connection that could not be opened (kNotSent).
  static errors::Result<std::unique_ptr<Connection>> Dial(const PoolOptions& opts, std::chrono::milliseconds timeout,
                                                          Failure* how);

  // Writes every command at once, then reads one reply per command. Server
  // error replies are replies (Kind::Error); a failure means the connection
  // itself failed, after which it is broken, and `how` says whether the
  // commands had been handed to the socket.
  errors::Result<std::vector<RawReply>> Roundtrip(const std::vector<Command>& cmds, std::chrono::milliseconds timeout,
                                                  Failure* how);

  // False when the peer has closed the connection or sent something
  // unasked; never blocks.
  bool Alive() const;

  bool Broken() const { return broken_; }
  // The peer closed the connection (as opposed to a time-out): the idle
  // connections opened before it are most likely closed too.
  bool ClosedByPeer() const { return closedByPeer_; }

 private:
  friend class ConnectionPool;
  struct ContextDeleter {
    void operator()(redisContext* c) const;
  };
  using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

  Connection(ContextPtr c, std::string addr) : ctx_(std::move(c)), addr_(std::move(addr)) {}
  errors::Error IoError();

  ContextPtr ctx_;
  std::string addr_;
  std::chrono::milliseconds timeout_{-1};
  bool broken_ = false;
  bool closedByPeer_ = false;
};

class ConnectionPool;

// A connection lent out by a ConnectionPool. Destroying the lease gives the
// connection back (or closes it when it broke, or the pool was closed
// meanwhile). Movable, not copyable; the pool must outlive it.
class PooledConnection {
 public:
  PooledConnection(ConnectionPool* pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
  PooledConnection(PooledConnection&& o) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }

 private:
  ConnectionPool* pool_;
  std::unique_ptr<Connection> conn_;  // empty once moved from
};

class ConnectionPool {
 public:
  explicit ConnectionPool(PoolOptions opts);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Borrows a connection, sends `cmds` once and returns their replies. On
  // failure `how` (when given) says how far the exchange got.
  errors::Result<std::vector<RawReply>> Roundtrip(const Context& ctx, const std::vector<Command>& cmds,
                                                  Failure* how = nullptr) ABSL_LOCKS_EXCLUDED(mu_);

  // Closes the idle connections and refuses further use; connections still
  // lent out are closed when they come back. A second Close fails with
  // ErrClosed.
  errors::Status Close() ABSL_LOCKS_EXCLUDED(mu_);

  const PoolOptions& Settings() const { return opts_; }
  int64_t Size() const { return size_; }
  // Open connections (idle and lent out).
  int64_t Open() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  friend class PooledConnection;
  // An idle connection that is still alive, a new one while fewer than
  // Size() are open, or the first to come back within the read time-out plus
  // one second.
  errors::Result<PooledConnection> Get(const Context& ctx, Failure* how) ABSL_LOCKS_EXCLUDED(mu_);
  void Put(std::unique_ptr<Connection> c) ABSL_LOCKS_EXCLUDED(mu_);

  const PoolOptions opts_;
  const int64_t size_;
  mutable base::Mutex mu_;
  base::CondVar cv_;  // a connection came back, or a slot to open one
  std::vector<std::unique_ptr<Connection>> idle_ ABSL_GUARDED_BY(mu_);
  int64_t open_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace svc::redisdb
