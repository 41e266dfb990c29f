// RedisClusterClient: the Client of a Redis Cluster. It owns the cluster
// client (slot routing, one connection pool per node) and forwards every
// operation to it; it keeps no state of its own.
#pragma once

#include <memory>

#include "service/redisdb/cluster_client.h"
#include "service/redisdb/commands.h"

namespace svc::redisdb {

class RedisClusterClient final : public CommandClient {
 public:
  explicit RedisClusterClient(std::shared_ptr<ClusterClient> client) : Client(std::move(client)) {}

  std::shared_ptr<ClusterClient> Client;

 protected:
  std::shared_ptr<Executor> executor() const override { return Client; }
};

}  // namespace svc::redisdb
