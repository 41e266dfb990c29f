#include "app/injector.h"

#include <chrono>

#include "app/config/config.h"
#include "service/api/api.h"
#include "service/logger/logger.h"
#include "service/mongodb/client.h"
#include "service/redisdb/client.h"
#include "service/zeebe/zeebe.h"

namespace app {

namespace {

auto InitMongoDB(const svc::config::Mongo& cfg) {
  return svc::mongodb::NewMongoDB({.Addr = cfg.Addr,
                                   .PoolSize = cfg.PoolSize,
                                   .HeartbeatInterval = std::chrono::seconds(cfg.HeartbeatInterval),
                                   .MaxConnIdleTime = std::chrono::seconds(cfg.MaxConnIdleTime)});
}
auto InitRedisDB(const svc::config::Redis& cfg) { return svc::redisdb::NewRedisDB(cfg); }
auto InitZBCClient(const svc::config::Zeebe& cfg) {
  return svc::zeebe::NewZeebe(
      {.GatewayAddress = cfg.GatewayAddress, .UsePlaintextConnection = cfg.UsePlaintextConnection});
}
auto InitAPIClient(std::shared_ptr<svc::redisdb::Client> redis, const svc::config::API& cfg) {
  return svc::api::NewClient(std::move(redis), cfg);
}

}  // namespace

svc::errors::Result<std::pair<Injector, CleanupFunc>> BuildInjector() {
  CleanupChain chain;

  auto mongo = InitMongoDB(config::C.Mongo);
  if (!mongo) return std::unexpected(mongo.error());
  chain.Add([db = *mongo] { db->Close(); });

  auto redis = InitRedisDB(config::C.Redis);
  if (!redis) {
    chain.RunNow();
    return std::unexpected(redis.error());
  }
  chain.Add(redis->second);

  auto zeebe = InitZBCClient(config::C.Zeebe);
  if (!zeebe) {
    chain.RunNow();
    return std::unexpected(zeebe.error());
  }
  // Closed here, in the shutdown's order, while the business object still
  // holds the client.
  chain.Add([zb = *zeebe] {
    if (auto closed = zb->Close(); !closed) svc::logger::Errorf("zb close error: {}", closed.error().Text());
  });

  auto cmdModel = std::make_shared<model::Cmd>();
  cmdModel->DB = *mongo;
  cmdModel->RedisDB = redis->first;
  cmdModel->ZBClient = *zeebe;

  auto cmdBll = std::make_shared<bll::Cmd>();
  cmdBll->CmdModel = cmdModel;
  cmdBll->ZbcClient = *zeebe;
  cmdBll->APIClient = InitAPIClient(redis->first, config::C.API);

  return std::make_pair(Injector{cmdBll}, chain.Release());
}

}  // namespace app
