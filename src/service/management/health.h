// Liveness and readiness of the service, from what the job path reports.
//
// Live: every thread that has beaten (the poller or stream, each handler
// thread) beat within the live window (60 s). It never depends on the
// gateway, so an outage of the gateway does not get the process restarted.
// Ready: start-up has finished, a gateway exchange succeeded within the ready
// window (30 s) and Redis answered PING within it (the PING result is cached
// by the endpoint's pinger; a probe never sends one).
//
// Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "service/observe/observer.h"

namespace svc::management {

class Health {
 public:
  using Clock = std::chrono::steady_clock;
  struct Windows {
    Clock::duration Live = std::chrono::seconds(60);
    Clock::duration Ready = std::chrono::seconds(30);
  };
  // The answer to one probe: UP or DOWN and the JSON document that explains it.
  struct Report {
    bool Up = false;
    std::string Json;
  };

  Health() = default;
  explicit Health(Windows windows) : windows_(windows) {}

  void StartupFinished();
  void GatewayAnswered();
  void RedisAnswered(bool ok);
  void Beat(observe::Beat who, int slot);

  Report Live(Clock::time_point now = Clock::now()) const;
  Report Ready(Clock::time_point now = Clock::now()) const;

 private:
  Report Build(bool forReady, Clock::time_point now) const;

  const Windows windows_;
  mutable std::mutex mu_;
  bool started_ = false;                                              // guarded by mu_
  std::optional<Clock::time_point> gateway_;                          // guarded by mu_
  std::optional<Clock::time_point> redis_;                            // guarded by mu_
  std::map<std::pair<observe::Beat, int>, Clock::time_point> beats_;  // guarded by mu_
};

}  // namespace svc::management
