#include "app/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/config/config.h"
#include "app/flow_options.h"
#include "app/injector.h"
#include "service/flow/template.h"
#include "service/logger/logger.h"
#include "service/logger/new_logger.h"
#include "service/management/endpoint.h"
#include "service/mongodb/client.h"
#include "service/observe/observer.h"
#include "service/redisdb/client.h"
#include "service/script/engine.h"
#include "service/sdnotify/notifier.h"

namespace app {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown";
  }
}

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
svc::management::Options ManagementOptions(const svc::config::Management& c, std::string version,
                                           std::shared_ptr<svc::redisdb::Client> redis) {
  svc::management::Options o;
  o.Addr = c.Addr;
  o.JobType = config::C.FlowTypeName;
  o.Version = std::move(version);
  if (c.PingInterval > 0) o.PingInterval = std::chrono::seconds(c.PingInterval);
  o.PingRedis = [redis = std::move(redis)] {
    auto pipe = redis->Pipeline();
    pipe->Do({"PING"});
    auto replies = pipe->Exec(svc::Context::Background().WithTimeout(std::chrono::seconds(5)));
    return replies && replies->size() == 1 && (*replies)[0].Type == svc::redisdb::RawReply::Kind::Status &&
           (*replies)[0].Str == "PONG";
  };
  return o;
}

}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](RunOptions& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](RunOptions& o) { o.Version = version; };
}

void SubscribeSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

svc::errors::Result<CleanupFunc> Init(const svc::Context& ctx, const std::vector<Option>& opts) {
  RunOptions o;
  for (const Option& opt : opts) opt(o);

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();
  if (auto valid = svc::config::ValidateWorker(config::C.Worker); !valid) return svc::errors::Fail(valid.error());

  // Written before the logger is configured, so it always goes out in the
  // initial text format on standard error.
  svc::logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", config::C.RunMode, o.Version,
                                      static_cast<long>(getpid()));

  if (auto st = svc::logger::NewLogger(LoggerOptions(config::C.Log)); !st) return svc::errors::Fail(st.error());

  svc::flow::SetOptions(FlowOptions(config::C.Script));

  if (auto st = svc::config::ValidateManagement(config::C.Management); !st) return svc::errors::Fail(st.error());
  svc::mongodb::RouteDriverLog();

  auto injector = BuildInjector();
  if (!injector) return svc::errors::Fail(injector.error());

  // Opened once the clients are up, so that its first PING has a client to
  // go through, and before the worker, so that the worker's first events
  // are counted.
  std::shared_ptr<svc::management::Endpoint> endpoint;
  if (!config::C.Management.Addr.empty()) {
    auto ep = svc::management::Endpoint::New(ManagementOptions(config::C.Management, o.Version, (*injector)->Redis));
    if (!ep) return svc::errors::Fail(ep.error());
    endpoint = std::move(*ep);
  }

  // With a watchdog asked for, the poller's heartbeats pet it, so the
  // notifier listens from before the worker opens until it has stopped.
  auto notifier = std::make_shared<svc::sdnotify::Notifier>();
  const bool petsWatchdog = notifier->WatchdogInterval().count() > 0 && svc::observe::Install(notifier.get());

  CleanupFunc workerClean = (*injector)->CmdBll->JobHandler();
  if (endpoint) endpoint->StartupFinished();
  // Under systemd (Type=notify) the unit counts as started from here on.
  notifier->Ready();

  // The worker stops first, then the endpoint (its pinger uses the Redis
  // client), then the injector closes the clients, newest first. The logger
  // is left as it is: the shutdown's last lines still go to its output.
  return
      [workerClean, notifier, petsWatchdog, endpoint, inj = std::shared_ptr<Injector>(std::move(*injector))]() mutable {
        notifier->Stopping();
        workerClean();
        workerClean = nullptr;  // the worker's hold on the engine client goes too
        if (petsWatchdog) svc::observe::Uninstall(notifier.get());
        endpoint.reset();
        inj.reset();
      };
}

svc::errors::Status Run(const svc::Context& ctx, const std::vector<Option>& opts) {
  // Subscribed before Init: a signal sent during start-up stays pending and
  // is taken right after start-up has finished.
  SubscribeSignals();
  sigset_t set = StopSignals();

  auto cleanup = Init(ctx, opts);
  if (!cleanup) return svc::errors::Fail(cleanup.error());

  auto log = svc::logger::WithContext(ctx);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    log.Infof("接收到信号[{}]", SignalName(sig));
    if (sig == SIGQUIT || sig == SIGTERM || sig == SIGINT) break;
  }

  (*cleanup)();
  log.Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(nullptr);
  // Static destructors of the client libraries are not run: every client has
  // been closed by the clean-up chain above.
  _exit(0);
}

}  // namespace app
