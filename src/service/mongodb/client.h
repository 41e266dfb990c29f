// The process's MongoDB client: a pool of driver connections opened from the
// configuration's connection string, proved with a ping at construction.
//
// Thread-safe: any number of threads may Acquire() at once; each borrowed
// connection is used by one thread and goes back to the pool when its
// handle is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <mongoc/mongoc.h>

#include "service/config/sections.h"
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
  explicit Client(mongoc_client_pool_t* pool) : pool_(pool) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { Close(); }

  // Blocks until a pooled connection is free.
  PooledConnection Acquire() const { return PooledConnection(pool_, mongoc_client_pool_pop(pool_)); }
  // Closes every pooled connection; later Acquire calls are not allowed.
  void Close();

 private:
  mongoc_client_pool_t* pool_;
};

using Cleanup = std::function<void()>;

// Applies cfg.Addr as the connection string, the pool size, heartbeat
// interval and idle time (whole seconds), then pings the server.
// Errors: "创建Mongo客户端错误: %+v" (bad connection string or client),
// "Mongo客户端Ping错误: %+v" (server unreachable or refusing).
errors::Result<std::pair<std::shared_ptr<Client>, Cleanup>> NewMongoDB(const config::Mongo& cfg);

}  // namespace svc::mongodb
