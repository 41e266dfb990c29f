// The service's life: start-up, the wait for signals and the ordered
// shutdown. Run on the main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/service.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace app {

inline constexpr const char* kVersion = "v3.0.11";

struct RunOptions {
  std::string ConfigFile;
  std::string Version;
};

using Option = std::function<void(RunOptions&)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Blocks SIGHUP, SIGINT, SIGTERM and SIGQUIT in the calling thread and in
// every thread it creates afterwards, so they wait for Run's signal loop.
// Must be called before any other thread exists.
void SubscribeSignals();

// Loads the configuration, writes the start-up line and starts the service
// (service.h). Destroying or stopping what it returns shuts the service down.
svc::errors::Result<std::unique_ptr<Service>> Init(const svc::Context& ctx, const std::vector<Option>& opts);

// The whole life of the service: returns only when start-up fails;
// otherwise the process ends inside it with exit status 0 after a stop
// signal and the ordered shutdown.
svc::errors::Status Run(const svc::Context& ctx, const std::vector<Option>& opts);

}  // namespace app
