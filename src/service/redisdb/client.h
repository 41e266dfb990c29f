// The Redis Client interface: one small surface that hides whether the
// server is a single Redis server or a Redis Cluster.
//
// Every operation returns a Result. A missing key or hash field (the nil
// reply) is not a failure: GET and HGET give an empty optional, as HMGET does
// per field. A failure is a transport or context failure, or the server's
// error reply with the server's text.
//
// Implementations are safe for concurrent use by any number of threads; each
// command borrows a pooled connection for the time of its exchange.
// Pipelines belong to one caller.
//
// Ownership: the client closes its connections when it is destroyed. Close()
// does it earlier, for a shutdown that must happen in a given order.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/redisdb/options.h"

namespace svc::redisdb {

// Failures callers may want to recognise (with Error::Is).
extern const errors::Error ErrClosed;       // "redis: client is closed"
extern const errors::Error ErrPoolTimeout;  // "redis: connection pool timeout"
extern const errors::Error ErrDeadline;     // "context deadline exceeded"
extern const errors::Error ErrCanceled;     // "context canceled"

// A generic reply of a pipelined command.
struct RawReply {
  enum class Kind { Nil, Status, String, Integer, Array, Error };
  Kind Type = Kind::Nil;
  std::string Str;  // Status, String, Error
  int64_t Integer = 0;
  std::vector<RawReply> Elements;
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

  virtual errors::Result<std::optional<std::string>> Get(const Context& ctx, const std::string& key) = 0;
  virtual errors::Result<std::optional<std::string>> HGet(const Context& ctx, const std::string& key,
                                                          const std::string& field) = 0;
  virtual errors::Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                                        const std::vector<std::string>& fields) = 0;
  virtual errors::Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual errors::Result<int64_t> HDel(const Context& ctx, const std::string& key,
                                       const std::vector<std::string>& fields) = 0;
  // A zero expiration stores the key without expiry. The value is the
  // server's status reply ("OK").
  virtual errors::Result<std::string> Set(const Context& ctx, const std::string& key, const std::string& value,
                                          Duration expiration) = 0;
  virtual errors::Result<int64_t> HSet(const Context& ctx, const std::string& key, const FieldValues& values) = 0;
  virtual errors::Result<bool> HMSet(const Context& ctx, const std::string& key, const FieldValues& values) = 0;
  virtual errors::Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                                      const std::string& value) = 0;
  // False when the key exists already (not a failure).
  virtual errors::Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                                     Duration expiration) = 0;
  // An empty map for a missing key.
  virtual errors::Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) = 0;
  virtual errors::Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual std::unique_ptr<redisdb::Pipeline> TxPipeline() = 0;
  virtual std::unique_ptr<redisdb::Pipeline> Pipeline() = 0;

  // Closes every connection now instead of at destruction; later commands
  // fail with ErrClosed. A failure to close (a second Close, for one) is
  // logged as "redis close error: <text>". The destructor closes only when
  // Close has not.
  virtual void Close() = 0;
};

// Connects, pings, and returns the client. Failure: "Redis客户端Ping错误: "
// followed by the ping error's text (an empty address list is such an
// error too), with the call stack recorded. Connections authenticate with
// opts.Password and use database 0.
errors::Result<std::shared_ptr<Client>> NewRedisDB(const Options& opts);

}  // namespace svc::redisdb
