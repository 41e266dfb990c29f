#include "app/injector.h"

#include "app/config/config.h"
#include "service/api/api.h"
#include "service/mongodb/client.h"
#include "service/redisdb/client.h"
#include "service/zeebe/zeebe.h"

namespace app {

namespace {

auto InitMongoDB(const svc::config::Mongo& cfg) { return svc::mongodb::NewMongoDB(cfg); }
auto InitRedisDB(const svc::config::Redis& cfg) {
  svc::redisdb::Options opts;
  opts.Type = cfg.Type;
  opts.Addrs = cfg.Addrs;
  opts.Password = cfg.Password;
  opts.PoolSize = cfg.PoolSize;
  return svc::redisdb::NewRedisDB(opts);
}
auto InitZBCClient(const svc::config::Zeebe& cfg) { return svc::zeebe::NewZeebe(cfg); }
auto InitAPIClient(std::shared_ptr<svc::redisdb::Client> redis, const svc::config::API& cfg) {
  svc::api::Options opts;
  opts.Schema = cfg.Schema;
  opts.Host = cfg.Host;
  opts.Timeout = cfg.Timeout;
  return svc::api::NewClient(std::move(redis), opts);
}

}  // namespace

svc::errors::Result<std::pair<Injector, CleanupFunc>> BuildInjector() {
  CleanupChain chain;

  auto mongo = InitMongoDB(config::C.Mongo);
  if (!mongo) return std::unexpected(mongo.error());
  chain.Add(mongo->second);

  auto redis = InitRedisDB(config::C.Redis);
  if (!redis) {
    chain.RunNow();
    return std::unexpected(redis.error());
  }
  chain.Add([client = *redis] { client->Close(); });

  auto zeebe = InitZBCClient(config::C.Zeebe);
  if (!zeebe) {
    chain.RunNow();
    return std::unexpected(zeebe.error());
  }
  chain.Add(zeebe->second);

  auto cmdModel = std::make_shared<model::Cmd>();
  cmdModel->DB = mongo->first;
  cmdModel->RedisDB = *redis;
  cmdModel->ZBClient = zeebe->first;

  auto cmdBll = std::make_shared<bll::Cmd>();
  cmdBll->CmdModel = cmdModel;
  cmdBll->ZbcClient = zeebe->first;
  cmdBll->APIClient = InitAPIClient(*redis, config::C.API);

  return std::make_pair(Injector{cmdBll}, chain.Release());
}

}  // namespace app
