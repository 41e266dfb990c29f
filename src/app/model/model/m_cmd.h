// The system command data access object: reads and writes system command
// records in the collection "report" of a database named per call. Holds
// the shared clients; keeps no state of its own, safe for concurrent use.
#pragma once

#include <memory>

#include "service/mongodb/client.h"
#include "service/redisdb/client.h"
#include "service/zeebe/client.h"

namespace app::model {

class Cmd {
 public:
  std::shared_ptr<svc::mongodb::Client> DB;
  std::shared_ptr<svc::redisdb::Client> RedisDB;
  std::shared_ptr<svc::zeebe::ZeebeClient> ZBClient;
};

}  // namespace app::model
