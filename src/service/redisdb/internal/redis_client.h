// RedisClient: the Client of a single Redis server, over the single-server
// client (one connection pool to the first configured address). It keeps no
// state of its own.
#pragma once

#include <memory>

#include "service/redisdb/internal/commands.h"
#include "service/redisdb/internal/executor.h"

namespace svc::redisdb {

class RedisClient final : public CommandClient {
 public:
  explicit RedisClient(std::shared_ptr<ServerClient> server) : CommandClient(server), server_(std::move(server)) {}

  const ServerClient& Server() const { return *server_; }

 private:
  const std::shared_ptr<ServerClient> server_;
};

}  // namespace svc::redisdb
