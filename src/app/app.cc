#include "app/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/config/config.h"
#include "app/library_options.h"
#include "app/service.h"
#include "service/logger/logger.h"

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

svc::errors::Result<std::unique_ptr<Service>> Init(const svc::Context& ctx, const std::vector<Option>& opts) {
  RunOptions o;
  for (const Option& opt : opts) opt(o);

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();
  if (auto valid = WorkerOptions(config::C.Worker); !valid) return svc::errors::Fail(valid.error());
  if (auto valid = LedgerOptions(config::C.Ledger, config::C.Worker); !valid) return svc::errors::Fail(valid.error());

  // Written before the logger is configured, so it always goes out in the
  // initial text format on standard error.
  svc::logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", config::C.RunMode, o.Version,
                                      static_cast<long>(getpid()));
  return Service::Start(o.Version);
}

svc::errors::Status Run(const svc::Context& ctx, const std::vector<Option>& opts) {
  // Subscribed before Init: a signal sent during start-up stays pending and
  // is taken right after start-up has finished.
  SubscribeSignals();
  sigset_t set = StopSignals();

  auto service = Init(ctx, opts);
  if (!service) return svc::errors::Fail(service.error());

  auto log = svc::logger::WithContext(ctx);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    log.Infof("接收到信号[{}]", SignalName(sig));
    if (sig == SIGQUIT || sig == SIGTERM || sig == SIGINT) break;
  }

  (*service)->Stop();
  log.Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(nullptr);
  // Static destructors of the client libraries are not run: every client has
  // been closed by the shutdown above.
  _exit(0);
}

}  // namespace app
