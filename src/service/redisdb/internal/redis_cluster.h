// RedisClusterClient: the Client of a Redis Cluster, over the cluster client
// (slot routing, one connection pool per node). It keeps no state of its own.
#pragma once

#include <memory>

#include "service/redisdb/internal/cluster_client.h"
#include "service/redisdb/internal/commands.h"

namespace svc::redisdb {

class RedisClusterClient final : public CommandClient {
 public:
  explicit RedisClusterClient(std::shared_ptr<ClusterClient> cluster)
      : CommandClient(cluster), cluster_(std::move(cluster)) {}

  const ClusterClient& Cluster() const { return *cluster_; }

 private:
  const std::shared_ptr<ClusterClient> cluster_;
};

}  // namespace svc::redisdb
