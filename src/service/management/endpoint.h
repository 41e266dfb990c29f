// The management endpoint: one HTTP server on the configured address that
// answers health probes and metric scrapes.
//
//   GET /health/live    200 or 503 with {"status":"UP"|"DOWN","components":{...}}
//   GET /health/ready   the same for readiness (health.h)
//   GET /metrics        Prometheus text format (metrics.h)
// Another method on these paths gets 405, any other path 404.
//
// The endpoint is the process's observer (observe::Install) while it is
// open: it feeds both the metrics and the health state. A pinger thread sends
// PING to Redis through the function given, every PingInterval, so that a
// probe never waits on Redis.
//
// Clients cannot hold the endpoint up: requests are gathered by one thread
// with non-blocking I/O and answered there (listener.h), each request has a
// deadline however slowly its bytes come, and connections are bounded per
// remote address and in all. At the bound, a new connection replaces the
// one that has waited longest for its request, so probes are answered while
// slow clients fill it. The limits are in Options.
//
// Lifetime: New binds the address (a failure is returned, nothing is left
// running); the destructor uninstalls the observer, stops the server and the
// pinger and joins their threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "service/base/mutex.h"
#include "service/errors/errors.h"
#include "service/management/health.h"
#include "service/management/metrics.h"
#include "service/observe/observer.h"

namespace svc::management {

class Listener;
class Router;

struct Options {
  // host:port to listen on ("127.0.0.1:9100", "[::1]:9100", "0.0.0.0:9100");
  // port 0 picks a free one (see Endpoint::Port).
  std::string Addr;
  std::string JobType;
  std::string Version;
  // Returns true when Redis answered PING.
  std::function<bool()> PingRedis;
  std::chrono::milliseconds PingInterval{10000};
  Health::Windows Windows;

  // The time a connection has for each request, from its accept or the end
  // of the previous reply until the request (headers and body) is in, and
  // again for taking the reply; then it is closed without an answer.
  std::chrono::milliseconds HeaderTimeout{5000};
  // Connections open at once, in all and from one remote address.
  int64_t MaxConnections = 64;
  int64_t MaxConnectionsPerClient = 8;
  // Request line, headers and body of one request; a longer one is answered
  // 400 or 413 and its connection closed.
  int64_t MaxRequestSize = 64 * 1024;
};

class Endpoint final : public observe::Observer {
 public:
  static errors::Result<std::unique_ptr<Endpoint>> New(Options options);
  ~Endpoint() override;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  int Port() const { return port_; }
  // Marks start-up as finished (readiness needs it).
  void StartupFinished() { health_.StartupFinished(); }

  void JobsActivated(std::string_view type, int count) override;
  void JobHandled(std::string_view type, observe::JobOutcome outcome, Duration took) override;
  void JobsHeld(int queued, int running, int maxJobsActive) override;
  void ActivationFailed(int code) override;
  void AcknowledgementFailed(std::string_view command, int code) override;
  void ScriptEvaluated(observe::ScriptResult result, Duration took) override;
  void PlatformRequest(std::string_view service, int status, Duration took) override;
  void LedgerDecided(observe::LedgerOutcome outcome) override;
  void Heartbeat(observe::Beat who, int slot) override;

 private:
  explicit Endpoint(Options options);
  void Routes();
  void PingLoop() ABSL_LOCKS_EXCLUDED(mu_);

  const Options options_;
  Metrics metrics_;
  Health health_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Listener> listener_;  // calls router_ from its thread
  int port_ = 0;
  std::thread pinger_;
  base::Mutex mu_;
  base::CondVar wake_;  // stopping_ was set
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

// Splits "host:port" ("[v6]:port" too; a host is required, port 0 picks a
// free one). Fails with a message naming addr.
errors::Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr);

// Fails when Addr is set but is not host:port as SplitHostPort takes it, or
// when a limit is out of its range; the message names the Management key.
errors::Status Validate(const Options& options);

}  // namespace svc::management
