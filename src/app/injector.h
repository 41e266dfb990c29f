// The object graph of the service, built from the loaded configuration.
#pragma once

#include <memory>

#include "app/bll/cmd.h"
#include "service/errors/errors.h"
#include "service/mongodb/client.h"
#include "service/redisdb/client.h"
#include "service/zeebe/client.h"

namespace app {

// Owns every outside connection. The members are declared in the order the
// clients are built (MongoDB, Redis, Zeebe, then the business object that
// shares them), and the destructor releases them newest first, so the
// clients close in reverse order of creation: Zeebe, Redis, then MongoDB,
// each in its own destructor. Not copyable or movable: the business object
// is handed out by reference to the worker.
struct Injector {
  Injector() = default;
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;
  ~Injector();

  std::shared_ptr<svc::mongodb::Client> Mongo;
  std::shared_ptr<svc::redisdb::Client> Redis;
  std::shared_ptr<svc::zeebe::ZeebeClient> Zeebe;
  std::shared_ptr<bll::Cmd> CmdBll;
};

// Builds MongoDB, Redis, Zeebe, the data access object, the API client, the
// command ledger (when enabled, on the same Redis client) and the business
// object (with the flow options of the section Script), in this order. When
// a constructor fails, the clients
// already built are closed (newest first) and its error is returned.
svc::errors::Result<std::unique_ptr<Injector>> BuildInjector();

}  // namespace app
