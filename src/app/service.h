// The running service: its members are the parts of the service, declared
// in the order they start, so constructing the object is the start-up and
// destroying it the ordered shutdown, newest part first.
//
// Start-up: logging from the section Log, the clients (MongoDB, Redis,
// Zeebe, then the business object sharing them, which converts the jobs'
// configurations with the flow options of the section Script), the
// management endpoint when one is configured, the service-manager notifier,
// and last the job worker. A step that fails ends the start-up with its
// error; the parts started before it are released newest first.
//
// Shutdown (Stop, also run by the destructor): the service manager is told,
// the job worker drains and stops (service/zeebe/worker.h), the notifier
// stops petting the watchdog, the endpoint closes, then the clients close
// in reverse order of creation: Zeebe, Redis, MongoDB. The logger is left as
// it is, so the shutdown's last lines still reach its output.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "service/errors/errors.h"

namespace svc::management {
class Endpoint;
}
namespace svc::sdnotify {
class Notifier;
}
namespace svc::zeebe {
class JobWorker;
}

namespace app {

struct Injector;

class Service {
 public:
  // Starts every part; the configuration must be loaded (config::C).
  // version goes into the endpoint's build information.
  static svc::errors::Result<std::unique_ptr<Service>> Start(const std::string& version);

  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The ordered shutdown. Idempotent.
  void Stop();

 private:
  Service() = default;

  // In start order; a new part goes where it starts.
  std::unique_ptr<Injector> clients_;
  std::unique_ptr<svc::management::Endpoint> endpoint_;  // null when not configured
  std::unique_ptr<svc::sdnotify::Notifier> notifier_;
  bool petsWatchdog_ = false;  // notifier_ is installed as an observer
  std::unique_ptr<svc::zeebe::JobWorker> worker_;
};

}  // namespace app
