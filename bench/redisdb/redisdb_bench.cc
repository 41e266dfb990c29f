// HGet round trips per second against a local redis-server, single server
// and three-master cluster, from one caller and from four at once (the
// service runs four job handlers).
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "service/redisdb/client.h"
#include "support/redis_fixture.h"

namespace {

using svc::Context;
using svc::redisdb::Client;

// Just one of server and cluster is set, depending on the mode. Members are destroyed in reverse
// order, so the client goes before the servers it talks to.
struct Peer {
  std::unique_ptr<svc::test::RedisServer> server;
  std::unique_ptr<svc::test::RedisCluster> cluster;
  std::shared_ptr<Client> client;
  std::vector<std::string> keys;
};

Peer& Setup(bool cluster) {
  static std::mutex mu;
  static Peer single_peer, cluster_peer;
  // Held for the whole set-up: of four threads arriving together, the first starts the servers and
  // writes the keys while the others wait, then share its client.
  std::lock_guard lk(mu);
  Peer& p = cluster ? cluster_peer : single_peer;
  if (p.client) return p;
  svc::redisdb::Options opts;
  if (cluster) {
    p.cluster = svc::test::RedisCluster::Start();
    opts = {"cluster", p.cluster->Addrs(), "", 0};
  } else {
    p.server = svc::test::RedisServer::Start();
    opts = {"single", {p.server->addr()}, "", 0};
  }
  auto r = svc::redisdb::NewRedisDB(opts);
  if (!r) throw std::runtime_error(r.error().Text());
  p.client = *r;
  // Hashes spread over the slots (and so over the cluster's nodes).
  for (int i = 0; i < 64; ++i) {
    std::string key = "authToken" + std::to_string(i);
    if (!p.client->HSet(Context::Background(), key, {{"project", R"({"token":"t","expiresAt":"2099-01-01"})"}})
             .has_value()) {
      throw std::runtime_error("HSet failed");
    }
    p.keys.push_back(key);
  }
  return p;
}

void HGet(benchmark::State& state, bool cluster) {
  Peer& p = Setup(cluster);
  const Context ctx = Context::Background();
  // Threads start 7 keys apart (0, 7, 14, 21), so they don't begin on the same hash; thread 3
  // wraps to key 0 after 43 reads.
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    auto r = p.client->HGet(ctx, p.keys[i++ % p.keys.size()], "project");
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    // Keeps the compiler from dropping a reply that nothing else reads.
    benchmark::DoNotOptimize(*r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HGetSingle(benchmark::State& state) { HGet(state, false); }
void BM_HGetCluster(benchmark::State& state) { HGet(state, true); }

// Rates use wall-clock time because a caller mostly waits for the reply, and CPU time alone would
// overstate them.
BENCHMARK(BM_HGetSingle)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_HGetCluster)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
