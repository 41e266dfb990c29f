// The service's metrics in the Prometheus text format.
//
// Metrics is the observer that the management endpoint installs: it counts
// what the job path reports (observe::Observer) in a prometheus-cpp registry
// and renders the registry on each scrape. Names of the engine clients'
// conventions are kept (camunda_client_worker_job_activated_total, ...) so
// that existing dashboards work; our own carry the prefix "syscmd_". No label
// holds a job key or a project id. Process figures (resident memory, CPU
// seconds) are read from /proc when scraped.
//
// Thread-safe: every method may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/observe/observer.h"

namespace svc::management {

class Metrics final : public observe::Observer {
 public:
  // `jobType` labels the job metrics; `version` goes into syscmd_build_info.
  Metrics(std::string jobType, std::string version);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void JobsActivated(std::string_view type, int count) override;
  void JobHandled(std::string_view type, observe::JobOutcome outcome, Duration took) override;
  void JobsHeld(int queued, int running, int maxJobsActive) override;
  void ActivationFailed(int code) override;
  void AcknowledgementFailed(std::string_view command, int code) override;
  void ScriptEvaluated(observe::ScriptResult result, Duration took) override;
  void PlatformRequest(std::string_view service, int status, Duration took) override;
  void LedgerDecided(observe::LedgerOutcome outcome) override;

  // What the health probes answer now (syscmd_health_up), so that an alert
  // can wait out a readiness that stays DOWN without probing itself.
  void SetHealth(bool live, bool ready);

  // Every metric in the Prometheus text exposition format (version 0.0.4).
  std::string Render();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The name of a gRPC status code ("UNAVAILABLE"), or its number as text.
std::string GrpcCodeName(int code);

}  // namespace svc::management
