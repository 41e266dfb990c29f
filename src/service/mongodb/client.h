// The process's MongoDB client: a pool of driver connections opened from a
// connection string, proved with a ping at construction.
//
// Thread-safe: any number of threads may Acquire() at once; each borrowed
// connection is used by one thread and goes back to the pool when its
// handle is destroyed. The client closes the pool when destroyed.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "service/errors/errors.h"

namespace svc::mongodb {

class Client;

// A connection borrowed from the pool; returned when destroyed.
class PooledConnection {
 public:
  PooledConnection(mongoc_client_pool_t* pool, mongoc_client_t* c) : pool_(pool), c_(c) {}
  PooledConnection(PooledConnection&& o) noexcept : pool_(o.pool_), c_(std::exchange(o.c_, nullptr)) {}
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection() {
    if (c_ != nullptr) mongoc_client_pool_push(pool_, c_);
  }
  mongoc_client_t* get() const { return c_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* c_;
};

class Client {
 public:
  // Takes ownership of the pool.
  explicit Client(mongoc_client_pool_t* pool) : pool_(pool) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { Close(); }

  // Blocks until a pooled connection is free.
  PooledConnection Acquire() const { return PooledConnection(pool_, mongoc_client_pool_pop(pool_)); }
  // Closes every pooled connection now, for a shutdown that closes the
  // clients in a set order; later Acquire calls are not allowed. Closing
  // again does nothing. Not safe while other threads use the client.
  void Close();

 private:
  mongoc_client_pool_t* pool_;
};

struct Options {
  std::string Addr;  // the connection string
  // Zero leaves the driver's own default in place for each of these.
  uint64_t PoolSize = 0;
  std::chrono::seconds HeartbeatInterval{0};
  std::chrono::seconds MaxConnIdleTime{0};
  // How long an operation, the start-up ping included, waits for a server
  // (the connection string's serverSelectionTimeoutMS, which this replaces).
  std::chrono::milliseconds ServerSelectionTimeout{0};
};

// Applies options.Addr as the connection string, then the pool size,
// heartbeat interval and idle time, then pings the server.
// Errors: "创建Mongo客户端错误: <cause>" (bad connection string or client),
// "Mongo客户端Ping错误: <cause>" (server unreachable or refusing).
errors::Result<std::shared_ptr<Client>> NewMongoDB(const Options& options);

// Sends the driver's own log messages through the service's logger, at the
// matching level and with the driver's domain as the "component" field,
// instead of the driver's lines on standard output. Process-wide; called once
// at start-up, before the first client.
void RouteDriverLog();

}  // namespace svc::mongodb
