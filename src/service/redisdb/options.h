// Settings of the Redis client made by NewRedisDB.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace svc::redisdb {

struct Options {
  // "CLUSTER" in any letter case (upper-cased by the full Unicode rules)
  // selects a Redis Cluster seeded with every address; anything else a single
  // server at the first address.
  std::string Type;
  std::vector<std::string> Addrs;  // "host:port"
  std::string Password;            // empty: no AUTH
  // Connections at most (per node for a cluster); 0 or less: ten per
  // hardware thread.
  int64_t PoolSize = 0;
  // Limits of one blocking network step; the context's deadline, when
  // sooner, wins.
  std::chrono::milliseconds DialTimeout{10'000};
  std::chrono::milliseconds ReadTimeout{10'000};
  std::chrono::milliseconds WriteTimeout{10'000};
  // How long one operation may go on repeating a command that failed for a
  // passing reason (a server restarting, a cluster's replica taking over
  // from its master) before the failure is returned; the context's deadline,
  // when sooner, wins. Zero or less: no repeats, the first failure is
  // returned. Which commands are repeated when: internal/retry.h.
  std::chrono::milliseconds RetryTimeout{5'000};
};

}  // namespace svc::redisdb
