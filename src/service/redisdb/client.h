// The Redis Client interface: one small surface that hides whether the
// server is a single Redis server or a Redis Cluster.
//
// Every operation returns a Reply carrying the value and an error. A missing
// key or hash field is the nil reply: err holds the sentinel Nil (text
// "redis: nil"), to be recognised with err->Is(Nil), never by text.
// Implementations are safe for concurrent use by any number of threads; each
// command borrows a pooled connection. Pipelines belong to one caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/config/sections.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace svc::redisdb {

// The nil reply.
extern const errors::Error Nil;

template <class T>
struct Reply {
  T value{};
  std::optional<errors::Error> err;
  bool ok() const { return !err.has_value(); }
};

// A generic reply of a pipelined command.
struct RawReply {
  enum class Kind { Nil, Status, String, Integer, Array, Error } kind = Kind::Nil;
  std::string str;  // Status, String, Error
  int64_t integer = 0;
  std::vector<RawReply> elements;
};

// Commands queued, then sent together (inside MULTI/EXEC for TxPipeline).
// Against a cluster each command goes to the node of its first argument
// after the command name (its key); a TxPipeline whose keys lie in more than
// one hash slot fails without sending anything.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Queues one command given as its arguments ("HSET", key, field, value).
  virtual void Do(std::vector<std::string> args) = 0;
  // Sends every queued command and returns their replies in order.
  virtual errors::Result<std::vector<RawReply>> Exec(const Context& ctx) = 0;
};

class Client {
 public:
  using Duration = std::chrono::milliseconds;
  using FieldValues = std::vector<std::pair<std::string, std::string>>;

  virtual ~Client() = default;
  virtual Reply<std::string> Get(const Context& ctx, const std::string& key) = 0;
  virtual Reply<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) = 0;
  virtual Reply<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                               const std::vector<std::string>& fields) = 0;
  virtual Reply<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Reply<int64_t> HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) = 0;
  // A zero expiration stores the key without expiry.
  virtual Reply<std::string> Set(const Context& ctx, const std::string& key, const std::string& value,
                                 Duration expiration) = 0;
  virtual Reply<int64_t> HSet(const Context& ctx, const std::string& key, const FieldValues& values) = 0;
  virtual Reply<bool> HMSet(const Context& ctx, const std::string& key, const FieldValues& values) = 0;
  virtual Reply<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                             const std::string& value) = 0;
  virtual Reply<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                            Duration expiration) = 0;
  virtual Reply<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) = 0;
  virtual Reply<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual std::unique_ptr<redisdb::Pipeline> TxPipeline() = 0;
  virtual std::unique_ptr<redisdb::Pipeline> Pipeline() = 0;
};

using Cleanup = std::function<void()>;

// Connects, pings, and returns the client and its clean-up. Failure:
// "Redis客户端Ping错误: %+v" with the ping error's text.
//
// cfg.Type upper-cased (full Unicode rules) equal to "CLUSTER" selects the
// cluster client seeded with every address; anything else a single server at
// the first address (an empty list is an error). Connections authenticate
// with cfg.Password and use database 0. cfg.PoolSize connections at most
// (per node for a cluster); 0 means ten per hardware thread. Dial, read and
// write each time out after 10 s, or at the context's deadline when sooner.
// The clean-up closes every connection; a failure to close is logged as
// "redis close error: %s".
errors::Result<std::pair<std::shared_ptr<Client>, Cleanup>> NewRedisDB(const config::Redis& cfg);

}  // namespace svc::redisdb
