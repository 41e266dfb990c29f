/*
 * Lends blocking hiredis connections to one Redis address and runs batches of commands over them.
 * ConnectionPool::Roundtrip borrows through Get, bounds the exchange with StepTimeout, and the
 * PooledConnection wrapper hands the connection to Put on return. The mutex guards the idle list,
 * the open count and the closed flag; dialing and closing sockets happen with it released. A
 * Failure value travels beside the errors and tells the caller whether the commands were unsent,
 * may have run, or should not be repeated.
 */
#include "service/redisdb/internal/pool.h"

#include <hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "service/base/address.h"
#include "service/base/posix.h"

namespace svc::redisdb {

const errors::Error ErrClosed = errors::Error::Sentinel("redis: client is closed");
const errors::Error ErrPoolTimeout = errors::Error::Sentinel("redis: connection pool timeout");
const errors::Error ErrDeadline = errors::Error::Sentinel("context deadline exceeded");
const errors::Error ErrCanceled = errors::Error::Sentinel("context canceled");

namespace {

using std::chrono::milliseconds;

timeval ToTimeval(milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Copies the whole reply tree, recursing into arrays, so the hiredis reply can be freed
// afterwards. Strings are copied by length, which keeps embedded zero bytes.
RawReply Convert(const redisReply* r) {
  RawReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.Type = RawReply::Kind::String;
      out.Str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.Type = RawReply::Kind::Status;
      out.Str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.Type = RawReply::Kind::Error;
      out.Str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.Type = RawReply::Kind::Integer;
      out.Integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.Type = RawReply::Kind::Array;
      out.Elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.Elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.Type = RawReply::Kind::Nil;
      break;
  }
  return out;
}

// Servers do not echo credentials, but an error text is the last place a
// password could leak from, so it is masked should one ever appear.
std::string Mask(std::string text, const std::string& password) {
  if (password.empty()) return text;
  // The search resumes after the three stars just written, so a password made of stars is not
  // found again in its own mask.
  for (size_t pos = text.find(password); pos != std::string::npos; pos = text.find(password, pos + 3)) {
    text.replace(pos, password.size(), "***");
  }
  return text;
}

}  // namespace

int64_t DefaultPoolSize() {
  // hardware_concurrency may return 0 when the count is unknown; that counts as one thread and
  // gives 10.
  unsigned n = std::thread::hardware_concurrency();
  return 10 * static_cast<int64_t>(n == 0 ? 1 : n);
}

errors::Result<Endpoint> ParseAddr(std::string_view addr) {
  auto hp = base::ParseHostPort(addr, {.DefaultHost = "127.0.0.1", .MinPort = 1, .BareIPv6 = true});
  if (!hp) return errors::Fail(fmt::format("address {}: {}", addr, hp.error()));
  return Endpoint{std::move(hp->Host), hp->Port};
}

// With a limit of 10 s, 2.3 ms left gives 3 ms, and a context without a deadline gives the full 10
// s. A context both cancelled and expired reports ErrCanceled.
errors::Result<milliseconds> StepTimeout(const Context& ctx, milliseconds limit) {
  if (ctx.Cancelled()) return errors::Fail(ErrCanceled);
  auto left = ctx.Remaining();
  if (!left) return limit;
  if (*left <= Context::Clock::duration::zero()) return errors::Fail(ErrDeadline);
  // Round up: a zero time-out would mean "wait forever" to the socket.
  auto ms = std::chrono::ceil<milliseconds>(*left);
  return std::min(limit, std::max(ms, milliseconds(1)));
}

// ---------------------------------------------------------------- Connection

void Connection::ContextDeleter::operator()(redisContext* c) const { redisFree(c); }

// `timeout` bounds the connect and then applies afresh to the AUTH exchange, so both together can
// take longer than it.
errors::Result<std::unique_ptr<Connection>> Connection::Dial(const PoolOptions& opts, milliseconds timeout,
                                                             Failure* how) {
  *how = Failure::kNotSent;
  auto ep = ParseAddr(opts.Addr);
  if (!ep) {
    *how = Failure::kFinal;
    return errors::Fail(ep.error());
  }
  ContextPtr c(redisConnectWithTimeout(ep->Host.c_str(), ep->Port, ToTimeval(timeout)));
  if (c == nullptr) return errors::Fail(fmt::format("dial tcp {}: cannot allocate a connection", opts.Addr));
  if (c->err != 0) return errors::Fail(fmt::format("dial tcp {}: {}", opts.Addr, c->errstr));
  std::unique_ptr<Connection> conn(new Connection(std::move(c), opts.Addr));
  if (!opts.Password.empty()) {
    // Only AUTH has been sent so far: a broken exchange leaves the command
    // unsent, a refusal is final.
    Failure ignored;
    auto r = conn->Roundtrip({{"AUTH", opts.Password}}, timeout, &ignored);
    if (!r) return errors::Fail(r.error());
    if (r->front().Type == RawReply::Kind::Error) {
      *how = Failure::kFinal;
      return errors::Fail(Mask(r->front().Str, opts.Password));
    }
  }
  return conn;
}

// Checks an idle connection without blocking or consuming anything, as MSG_PEEK leaves a pending
// byte in place. Having nothing to read is the healthy case.
bool Connection::Alive() const {
  char b;
  ssize_t n = recv(ctx_->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  // n == 0: the peer closed; n > 0: bytes nobody asked for, the stream is out
  // of step.
  return false;
}

// Marks the connection broken, so Put closes it. A peer that went away is recorded apart from a
// time-out, because only the former makes Put drop the idle connections too.
errors::Error Connection::IoError() {
  broken_ = true;
  std::string what = ctx_->errstr;
  if (ctx_->err == REDIS_ERR_EOF) {
    closedByPeer_ = true;
  } else if (ctx_->err == REDIS_ERR_IO) {
    // Both cases arrive as REDIS_ERR_IO, so the system's error text tells an expired time-out from
    // a reset.
    if (what == base::ErrnoText(EAGAIN) || what == base::ErrnoText(EWOULDBLOCK)) {
      what = "i/o timeout";
    } else if (what == base::ErrnoText(ECONNRESET) || what == base::ErrnoText(EPIPE)) {
      closedByPeer_ = true;
    }
  }
  return errors::Error(fmt::format("redis {}: {}", addr_, what));
}

// Replies match commands by position. The time-out bounds each blocking socket call, not the whole
// batch. Any failure leaves the connection broken, since late replies would otherwise be taken for
// answers to the next batch.
errors::Result<std::vector<RawReply>> Connection::Roundtrip(const std::vector<Command>& cmds, milliseconds timeout,
                                                            Failure* how) {
  *how = Failure::kNotSent;
  if (broken_) return errors::Fail(fmt::format("redis {}: connection is broken", addr_));
  if (timeout != timeout_) {
    // Set directly on the socket: hiredis keeps no state of its own for it.
    timeval tv = ToTimeval(timeout);
    if (setsockopt(ctx_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(ctx_->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      broken_ = true;
      return errors::Fail(fmt::format("redis {}: setting the time-out: {}", addr_, base::ErrnoText(errno)));
    }
    timeout_ = timeout;
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& cmd : cmds) {
    argv.clear();
    lens.clear();
    for (const auto& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // Nothing has reached the socket yet, so `how` stays kNotSent here.
    if (redisAppendCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      return errors::Fail(IoError());
    }
  }
  // hiredis writes the buffered commands in its first redisGetReply.
  *how = Failure::kMaybeRan;
  std::vector<RawReply> out;
  out.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx_.get(), &raw) != REDIS_OK || raw == nullptr) return errors::Fail(IoError());
    out.push_back(Convert(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  return out;
}

// ---------------------------------------------------------- PooledConnection

PooledConnection::~PooledConnection() {
  if (conn_ != nullptr) pool_->Put(std::move(conn_));
}

// ------------------------------------------------------------ ConnectionPool

ConnectionPool::ConnectionPool(PoolOptions opts)
    : opts_(std::move(opts)), size_(opts_.PoolSize > 0 ? opts_.PoolSize : DefaultPoolSize()) {}

ConnectionPool::~ConnectionPool() { (void)Close(); }

// Counts idle and lent connections, and also slots reserved by a Get that is still dialing.
int64_t ConnectionPool::Open() const {
  base::MutexLock lk(&mu_);
  return open_;
}

// Tries the idle list, then dials while below the size, then waits. The wait limit is fixed on
// entry, so waking up empty-handed does not extend it: a read time-out of 10 s allows 11 s.
errors::Result<PooledConnection> ConnectionPool::Get(const Context& ctx, Failure* how) {
  *how = Failure::kFinal;
  auto limit = Context::Clock::now() + opts_.ReadTimeout + std::chrono::seconds(1);
  base::MutexLock lk(&mu_);
  for (;;) {
    if (closed_) return errors::Fail(ErrClosed);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (c->Alive()) return PooledConnection(this, std::move(c));
      // A dead connection gives up its slot and the loop starts over, since other threads may
      // change the pool while the lock is released.
      --open_;
      lk.Unlock();
      c.reset();
      lk.Lock();
      continue;
    }
    if (open_ < size_) {
      // The slot is reserved before unlocking: with size 10 and 9 open, two simultaneous callers
      // cannot both dial.
      ++open_;
      lk.Unlock();
      auto to = StepTimeout(ctx, opts_.DialTimeout);
      auto c = to ? Connection::Dial(opts_, *to, how)
                  : errors::Result<std::unique_ptr<Connection>>(errors::Fail(to.error()));
      if (!c) {
        lk.Lock();
        --open_;
        cv_.Signal();
        return errors::Fail(c.error());
      }
      return PooledConnection(this, std::move(*c));
    }
    // Reached only when the pool is full; a caller that got an idle connection has its context
    // checked in Roundtrip.
    if (ctx.Cancelled()) return errors::Fail(ErrCanceled);
    auto now = Context::Clock::now();
    if (ctx.Expired()) return errors::Fail(ErrDeadline);
    if (now >= limit) return errors::Fail(ErrPoolTimeout);
    // Short slices: a cancelled context has no way to wake us.
    cv_.WaitUntil(mu_, std::min(limit, now + std::chrono::milliseconds(50)));
  }
}

// Keeps a healthy connection for reuse. After a close by the peer the idle ones go too: with 5
// open, 3 of them idle, the count falls by 1 and then by 3, leaving the 1 still lent.
void ConnectionPool::Put(std::unique_ptr<Connection> c) {
  // Closed outside the lock.
  std::vector<std::unique_ptr<Connection>> dropped;
  {
    base::MutexLock lk(&mu_);
    if (closed_ || c->Broken()) {
      --open_;
      if (c->ClosedByPeer()) {
        open_ -= static_cast<int64_t>(idle_.size());
        dropped = std::move(idle_);
        idle_.clear();
      }
      dropped.push_back(std::move(c));
    } else {
      idle_.push_back(std::move(c));
    }
  }
  // Several slots may have come free at once, so every waiter is woken.
  cv_.SignalAll();
}

errors::Result<std::vector<RawReply>> ConnectionPool::Roundtrip(const Context& ctx, const std::vector<Command>& cmds,
                                                                Failure* how) {
  Failure ignored;
  if (how == nullptr) how = &ignored;
  auto conn = Get(ctx, how);
  if (!conn) return errors::Fail(conn.error());
  // Computed after Get, because waiting or dialing may have used up part of the deadline. One
  // value serves both directions, hence the smaller limit.
  auto to = StepTimeout(ctx, std::min(opts_.ReadTimeout, opts_.WriteTimeout));
  if (!to) {
    *how = Failure::kFinal;
    return errors::Fail(to.error());
  }
  return (*conn)->Roundtrip(cmds, *to, how);
}

// Lent connections stay counted until Put sees the closed flag. Waiters are woken so that their
// Get fails with ErrClosed.
errors::Status ConnectionPool::Close() {
  std::vector<std::unique_ptr<Connection>> dropped;
  {
    base::MutexLock lk(&mu_);
    if (closed_) return errors::Fail(ErrClosed);
    closed_ = true;
    open_ -= static_cast<int64_t>(idle_.size());
    dropped = std::move(idle_);
    idle_.clear();
  }
  cv_.SignalAll();
  return errors::Ok();
}

}  // namespace svc::redisdb
