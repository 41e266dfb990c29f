// What the job path reports about itself, for metrics and health checks.
//
// The worker, the script engine and the API client call the process-wide
// observer at the points below; the management endpoint installs one that
// counts them. With none installed an event goes nowhere, so
// these libraries never depend on a metrics library, and a process without
// the endpoint pays a few loads per event.
//
// Threads: Install and Uninstall may run while events are reported, but an
// observer must stay alive until Uninstall has returned and every event
// already forwarded to it has ended; in practice they are called during
// start-up and after the reporting threads have stopped. Installed observers
// must be safe for concurrent calls from any thread.
#pragma once

#include <chrono>
#include <string_view>

namespace svc::observe {

enum class JobOutcome { kCompleted, kFailed };
enum class ScriptResult { kOk, kError, kTimeout, kMemoryLimit };
// What the command ledger decided for a job (or a ledger write that failed
// after the command: kRedisError).
enum class LedgerOutcome { kSent, kSkippedDone, kResentUnknown, kFailedUnknown, kRedisError };
// "sent", "skipped_done", "resent_unknown", "failed_unknown", "redis_error":
// the metric's label and the job's log field.
std::string_view LedgerOutcomeName(LedgerOutcome o);
// Long-running threads that prove they are alive by beating.
enum class Beat { kPoller, kHandler };

class Observer {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Observer() = default;

  // The gateway handed `count` jobs of `type` to the worker (count may be 0:
  // an activation call that succeeded without jobs).
  virtual void JobsActivated(std::string_view /*type*/, int /*count*/) {}
  // A job's handler returned and its acknowledgement was sent.
  virtual void JobHandled(std::string_view /*type*/, JobOutcome /*outcome*/, Duration /*took*/) {}
  // Jobs waiting for a handler, jobs running, and the most the worker holds.
  virtual void JobsHeld(int /*queued*/, int /*running*/, int /*maxJobsActive*/) {}
  // An activation call failed with gRPC status `code`.
  virtual void ActivationFailed(int /*code*/) {}
  // A CompleteJob or FailJob ("complete", "fail") failed with gRPC status `code`.
  virtual void AcknowledgementFailed(std::string_view /*command*/, int /*code*/) {}
  virtual void ScriptEvaluated(ScriptResult /*result*/, Duration /*took*/) {}
  // One request to a platform service ("core", "driver", ...): its HTTP status
  // (0 when no answer came) and how long it took.
  virtual void PlatformRequest(std::string_view /*service*/, int /*status*/, Duration /*took*/) {}
  virtual void LedgerDecided(LedgerOutcome /*outcome*/) {}
  // `slot` tells threads of one kind apart (the handler thread's index).
  virtual void Heartbeat(Beat /*who*/, int /*slot*/) {}
};

// The process's observer: forwards every event to each installed observer
// (none at first). At most kMaxObservers are installed at once.
Observer& Get();
inline constexpr int kMaxObservers = 4;
// Adds `observer`; returns false when kMaxObservers are already installed.
bool Install(Observer* observer);
// Removes `observer` if it is installed.
void Uninstall(Observer* observer);

}  // namespace svc::observe
