#include "app/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/config/config.h"
#include "app/injector.h"
#include "service/flow/template.h"
#include "service/logger/logger.h"
#include "service/logger/new_logger.h"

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
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGTERM: return "terminated";
    default: return "unknown";
  }
}

}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

void SubscribeSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

svc::errors::Result<CleanupFunc> Init(const svc::Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const Option& opt : opts) opt(o);

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();

  // Written before the logger is configured, so it always goes out in the
  // initial text format on standard error.
  svc::logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", config::C.RunMode, o.Version,
                                      static_cast<long>(getpid()));

  auto loggerClean = svc::logger::NewLogger(config::C.Log);
  if (!loggerClean) return std::unexpected(loggerClean.error());

  const auto& script = config::C.Script;
  svc::flow::Options flowOptions;
  if (script.TimeLimit > 0) flowOptions.Script.TimeLimit = std::chrono::milliseconds(script.TimeLimit);
  if (script.MemoryLimit > 0) flowOptions.Script.MemoryLimitBytes = static_cast<size_t>(script.MemoryLimit) << 20;
  flowOptions.Script.Trace = script.Trace;
  if (script.OutputLimit > 0) flowOptions.Script.OutputLimitBytes = static_cast<size_t>(script.OutputLimit) << 10;
  flowOptions.Script.ModulePaths = script.ModulePaths;
  if (script.ConfigLimit > 0) flowOptions.ConfigLimitBytes = static_cast<size_t>(script.ConfigLimit) << 20;
  // A script result larger than the whole configuration may be could never
  // be used, so the configuration's limit bounds the copying of results too.
  flowOptions.Script.ResultLimitBytes = flowOptions.ConfigLimitBytes;
  svc::flow::SetOptions(flowOptions);

  auto injector = BuildInjector();
  if (!injector) return std::unexpected(injector.error());
  auto& [inj, injectorClean] = *injector;

  CleanupFunc workerClean = inj.CmdBll->JobHandler();

  return [workerClean, injectorClean = injectorClean, loggerClean = *loggerClean]() {
    workerClean();
    injectorClean();
    loggerClean();
  };
}

svc::errors::Status Run(const svc::Context& ctx, const std::vector<Option>& opts) {
  // Subscribed before Init: a signal sent during start-up stays pending and
  // is taken right after start-up has finished.
  SubscribeSignals();
  sigset_t set = StopSignals();

  auto cleanup = Init(ctx, opts);
  if (!cleanup) return std::unexpected(cleanup.error());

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
