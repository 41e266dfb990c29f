#include "app/injector.h"

#include <fmt/format.h>

#include <chrono>

#include "app/config/config.h"
#include "app/flow_options.h"
#include "app/library_options.h"
#include "service/api/api.h"
#include "service/zeebe/zeebe.h"

namespace app {

namespace {

svc::mongodb::Options MongoOptions(const svc::config::Mongo& cfg) {
  // Both intervals are whole seconds in the configuration: a HeartbeatInterval of 10 becomes ten
  // seconds.
  return {.Addr = cfg.Addr,
          .PoolSize = cfg.PoolSize,
          .HeartbeatInterval = std::chrono::seconds(cfg.HeartbeatInterval),
          .MaxConnIdleTime = std::chrono::seconds(cfg.MaxConnIdleTime)};
}

svc::errors::Result<svc::redisdb::Options> RedisOptions(const svc::config::Redis& cfg) {
  // Zero means "off" here, so a negative value has no reading to fall back on.
  if (cfg.RetryTimeout < 0) {
    return svc::errors::Fail(fmt::format("Redis.RetryTimeout must not be negative (got {})", cfg.RetryTimeout));
  }
  svc::redisdb::Options opts;
  opts.Type = cfg.Type;
  opts.Addrs = cfg.Addrs;
  opts.Password = cfg.Password;
  opts.PoolSize = cfg.PoolSize;
  opts.RetryTimeout = std::chrono::milliseconds(cfg.RetryTimeout);
  return opts;
}

svc::zeebe::Options ZeebeOptions(const svc::config::Zeebe& cfg) {
  return {.GatewayAddress = cfg.GatewayAddress,
          .UsePlaintextConnection = cfg.UsePlaintextConnection,
          .MaxMessageSize = cfg.MaxMessageSize};
}

auto InitMongoDB(const svc::config::Mongo& cfg) { return svc::mongodb::NewMongoDB(MongoOptions(cfg)); }
svc::errors::Result<std::shared_ptr<svc::redisdb::Client>> InitRedisDB(const svc::config::Redis& cfg) {
  auto opts = RedisOptions(cfg);
  if (!opts) return svc::errors::Fail(opts.error());
  return svc::redisdb::NewRedisDB(*opts);
}
auto InitZBCClient(const svc::config::Zeebe& cfg) { return svc::zeebe::NewZeebe(ZeebeOptions(cfg)); }
auto InitAPIClient(std::shared_ptr<svc::redisdb::Client> redis, const svc::config::API& cfg) {
  svc::api::Options opts;
  opts.Schema = cfg.Schema;
  opts.Host = cfg.Host;
  opts.Timeout = cfg.Timeout;
  opts.MaxResponseSize = cfg.MaxResponseSize;
  opts.CAFile = cfg.CAFile;
  return svc::api::NewClient(std::move(redis), opts);
}

}  // namespace

// CmdBll goes first because it shares the clients reset after it. The job worker's handler holds
// CmdBll too, so while that handler exists these resets only drop references and the clients stay
// open.
Injector::~Injector() {
  // Newest first; a client closes when its last holder lets go of it.
  CmdBll.reset();
  Zeebe.reset();
  Redis.reset();
  Mongo.reset();
}

svc::errors::Result<std::unique_ptr<Injector>> BuildInjector() {
  auto inj = std::make_unique<Injector>();

  auto mongo = InitMongoDB(config::C.Mongo);
  if (!mongo) return svc::errors::Fail(mongo.error());
  inj->Mongo = *mongo;

  auto redis = InitRedisDB(config::C.Redis);
  if (!redis) return svc::errors::Fail(redis.error());
  inj->Redis = *redis;

  auto zeebe = InitZBCClient(config::C.Zeebe);
  if (!zeebe) return svc::errors::Fail(zeebe.error());
  inj->Zeebe = *zeebe;

  auto cmdModel = std::make_shared<model::Cmd>();
  cmdModel->DB = inj->Mongo;
  cmdModel->RedisDB = inj->Redis;
  cmdModel->ZBClient = inj->Zeebe;

  // Checked during start-up, before the clients were opened.
  auto ledgerOptions = LedgerOptions(config::C.Ledger, config::C.Worker).value();
  std::shared_ptr<const ledger::Ledger> commandLedger;
  if (ledgerOptions) commandLedger = std::make_shared<const ledger::Ledger>(inj->Redis, std::move(*ledgerOptions));

  inj->CmdBll = std::make_shared<bll::Cmd>(
      std::move(cmdModel), inj->Zeebe, InitAPIClient(inj->Redis, config::C.API),
      FlowOptions(config::C.Script, config::C.Worker.Concurrency, CgroupMemoryLimit()), std::move(commandLedger));
  return inj;
}

}  // namespace app
