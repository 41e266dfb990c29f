// The object graph of the service and the constructors that build it from
// the loaded configuration.
#pragma once

#include <memory>
#include <utility>

#include "app/bll/cmd.h"
#include "app/cleanup_chain.h"
#include "service/errors/errors.h"

namespace app {

struct Injector {
  std::shared_ptr<bll::Cmd> CmdBll;
};

// Builds MongoDB, Redis, Zeebe, the data access object, the API client and
// the business object, in this order. When a constructor fails, the clients
// built before it are released in reverse order and its error is returned.
// On success the clean-up releases Zeebe, Redis, then MongoDB.
svc::errors::Result<std::pair<Injector, CleanupFunc>> BuildInjector();

}  // namespace app
