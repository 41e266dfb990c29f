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
  if (!injector) return svc::errors::Fail(injector.error());

  CleanupFunc workerClean = (*injector)->CmdBll->JobHandler();
  // Under systemd (Type=notify) the unit counts as started from here on.
  auto notifier = std::make_shared<svc::sdnotify::Notifier>();
  notifier->Ready();

  // The worker stops first, then the injector closes the clients, newest
  // first. The logger is left as it is: the shutdown's last lines still go
  // to its output.
  return [workerClean, notifier, inj = std::shared_ptr<Injector>(std::move(*injector))]() mutable {
    notifier->Stopping();
    workerClean();
    workerClean = nullptr;  // the worker's hold on the engine client goes too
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
