#include "app/service.h"

#include <chrono>
#include <utility>

#include "app/config/config.h"
#include "app/injector.h"
#include "app/library_options.h"
#include "service/logger/new_logger.h"
#include "service/management/endpoint.h"
#include "service/mongodb/client.h"
#include "service/observe/observer.h"
#include "service/redisdb/client.h"
#include "service/sdnotify/notifier.h"
#include "service/zeebe/worker.h"

namespace app {

namespace {

// The logger's settings from the configuration section Log. The hook
// settings there are read but install nothing.
svc::logger::Options LoggerOptions(const svc::config::Log& c) {
  svc::logger::Options o;
  o.Level = c.Level;
  o.Format = c.Format;
  o.Output = c.Output;
  o.File.OutputFile = c.OutputFile;
  o.File.RotationTime = c.RotationTime;
  o.File.RotationSize = c.RotationSize;
  o.File.MaxAge = c.MaxAge;
  o.File.RotationCount = c.RotationCount;
  return o;
}

// The endpoint's settings. Readiness asks Redis through the service's own
// client, so a PING that fails here fails for the jobs too.
svc::errors::Result<svc::management::Options> EndpointOptions(const svc::config::Management& c, std::string version,
                                                              std::shared_ptr<svc::redisdb::Client> redis) {
  auto o = ManagementOptions(c);
  if (!o) return svc::errors::Fail(o.error());
  o->JobType = config::C.FlowTypeName;
  o->Version = std::move(version);
  o->PingRedis = [redis = std::move(redis)] {
    auto pipe = redis->Pipeline();
    pipe->Do({"PING"});
    auto replies = pipe->Exec(svc::Context::Background().WithTimeout(std::chrono::seconds(5)));
    return replies && replies->size() == 1 && (*replies)[0].Type == svc::redisdb::RawReply::Kind::Status &&
           (*replies)[0].Str == "PONG";
  };
  return o;
}

}  // namespace

svc::errors::Result<std::unique_ptr<Service>> Service::Start(const std::string& version) {
  using svc::errors::Fail;
  if (auto st = svc::logger::NewLogger(LoggerOptions(config::C.Log)); !st) return Fail(st.error());
  if (auto st = ManagementOptions(config::C.Management); !st) return Fail(st.error());
  svc::mongodb::RouteDriverLog();

  std::unique_ptr<Service> s(new Service());
  auto clients = BuildInjector();
  if (!clients) return Fail(clients.error());
  s->clients_ = std::move(*clients);

  // Opened once the clients are up, so that its first PING has a client to
  // go through, and before the worker, so that the worker's first events
  // are counted.
  if (!config::C.Management.Addr.empty()) {
    auto options = EndpointOptions(config::C.Management, version, s->clients_->Redis);
    if (!options) return Fail(options.error());
    auto ep = svc::management::Endpoint::New(std::move(*options));
    if (!ep) return Fail(ep.error());
    s->endpoint_ = std::move(*ep);
  }

  // With a watchdog asked for, the poller's heartbeats pet it, so the
  // notifier listens from before the worker opens until it has stopped.
  s->notifier_ = std::make_unique<svc::sdnotify::Notifier>();
  s->petsWatchdog_ = s->notifier_->WatchdogInterval().count() > 0 && svc::observe::Install(s->notifier_.get());

  s->worker_ = s->clients_->CmdBll->JobHandler();
  if (s->endpoint_) s->endpoint_->StartupFinished();
  // Under systemd (Type=notify) the unit counts as started from here on.
  s->notifier_->Ready();
  return s;
}

Service::~Service() { Stop(); }

void Service::Stop() {
  if (notifier_) notifier_->Stopping();
  // The worker stops first: its handlers use every client.
  worker_.reset();
  if (petsWatchdog_) svc::observe::Uninstall(notifier_.get());
  petsWatchdog_ = false;
  notifier_.reset();
  // The endpoint's pinger uses the Redis client.
  endpoint_.reset();
  clients_.reset();
}

}  // namespace app
