// RedisClient: the Client of a single Redis server. It owns the single-server
// client (one connection pool to the first configured address) and forwards
// every operation to it; it keeps no state of its own.
#pragma once

#include <memory>

#include "service/redisdb/commands.h"
#include "service/redisdb/executor.h"

namespace svc::redisdb {

class RedisClient final : public CommandClient {
 public:
  explicit RedisClient(std::shared_ptr<ServerClient> client) : Client(std::move(client)) {}

  std::shared_ptr<ServerClient> Client;

 protected:
  std::shared_ptr<Executor> executor() const override { return Client; }
};

}  // namespace svc::redisdb
