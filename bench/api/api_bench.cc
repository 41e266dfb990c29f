// ChangeCommand requests per second against a local HTTP stand-in, with the
// project's token cached (Redis is read once), from one caller and from four
// at once (the service runs four job handlers): once with each thread keeping
// its connection open between requests, once with a new connection for every
// request.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "service/api/api.h"
#include "service/redisdb/client.h"
#include "support/redis_fixture.h"

namespace {

using svc::json::Value;

struct Peer {
  std::unique_ptr<svc::test::RedisServer> redis;
  std::shared_ptr<svc::redisdb::Client> redisClient;
  httplib::Server http;
  std::thread httpThread;
  std::string host;
};

// One Redis server and one HTTP stand-in for the whole program; they live
// until the process exits.
Peer& Setup() {
  static std::mutex mu;
  static Peer* peer = nullptr;
  std::lock_guard lk(mu);
  if (peer != nullptr) return *peer;
  auto* p = new Peer;
  p->redis = svc::test::RedisServer::Start();
  svc::redisdb::Options opts;
  opts.Addrs = {p->redis->addr()};
  auto made = svc::redisdb::NewRedisDB(opts);
  if (!made) throw std::runtime_error(made.error().Text());
  p->redisClient = *made;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string token =
      R"({"tokenType":"Bearer","accessToken":"bench","expiresAt":)" + std::to_string(now.count() + 3600) + "}";
  auto set = p->redisClient->HSet(svc::Context::Background(), "authToken", {{"p1", token}});
  if (!set) throw std::runtime_error(set.error().Text());

  // As production HTTP servers do; without it the stand-in's reply waits for
  // the client's delayed ACK on a kept-alive connection.
  p->http.set_tcp_nodelay(true);
  p->http.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok","code":0})", "application/json");
  });
  int port = p->http.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind the HTTP stand-in");
  p->httpThread = std::thread([p] { p->http.listen_after_bind(); });
  p->httpThread.detach();
  while (!p->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  p->host = "127.0.0.1:" + std::to_string(port);
  peer = p;
  return *peer;
}

void ChangeCommand(benchmark::State& state, bool reuse) {
  Peer& peer = Setup();
  static std::mutex mu;
  static std::shared_ptr<svc::api::Client> clients[2];
  {
    std::lock_guard lk(mu);
    auto& c = clients[reuse ? 1 : 0];
    if (!c) c = svc::api::NewClient(peer.redisClient, {"http", peer.host, 10, reuse});
  }
  auto client = clients[reuse ? 1 : 0];
  // The converted node configuration of a typical system command step.
  const Value config = Value::parse(
      R"({"commandType":"node","nodeIds":["n1"],"modelId":"m1","cmdId":"c1","params":{"speed":12.5,"on":true},"delay":0})");
  const auto ctx = svc::Context::Background();
  for (auto _ : state) {
    svc::api::Headers h{{"x-request-project", "p1"}};
    Value out;
    auto st = client->ChangeCommand(ctx.WithTimeout(std::chrono::seconds(10)), h, "n1", config, &out);
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ChangeCommand_Reuse(benchmark::State& state) { ChangeCommand(state, true); }
void BM_ChangeCommand_NewConnection(benchmark::State& state) { ChangeCommand(state, false); }

BENCHMARK(BM_ChangeCommand_Reuse)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ChangeCommand_NewConnection)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
