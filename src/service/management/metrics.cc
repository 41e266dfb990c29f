/*
 * Turns events reported by the job path into Prometheus series and renders them as text for a
 * scrape. State registers the metric families in one registry and makes the series whose labels
 * are known at start-up; the recording methods then bump those through stored pointers, or look a
 * series up by label when a code, command or service decides it. Render refreshes the process
 * figures from /proc, then collects the whole registry. Recording methods take no lock of their
 * own, since prometheus-cpp metrics may be updated from several threads; only renders exclude each
 * other.
 */
#include "service/management/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

namespace svc::management {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Converting to a double count of seconds keeps the fraction, so 1500 ms becomes 1.5, the unit
// that the bounds in TimeBuckets use.
double Seconds(observe::Observer::Duration d) { return std::chrono::duration<double>(d).count(); }

// Buckets from 1 ms to 60 s: a job or a request waits on the network, a
// script may run up to its time limit.
Histogram::BucketBoundaries TimeBuckets() {
  // Bounds are inclusive upper limits and must stay in ascending order. A 0.03 s observation lands
  // in the 0.05 bucket; one of 75 s is counted only in the +Inf bucket that the library adds.
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

// Integer division picks the class: 404 / 100 is 4, giving "4xx". Values outside 100 to 599, such
// as 0, become "none", so the label has at most six values however odd the status is.
const char* StatusClass(int status) {
  switch (status / 100) {
    case 1:
      return "1xx";
    case 2:
      return "2xx";
    case 3:
      return "3xx";
    case 4:
      return "4xx";
    case 5:
      return "5xx";
    default:
      return "none";
  }
}

// The names become label values, so changing one starts a new series. The switch has no default,
// which lets a compiler warn when an enumerator is not handled; a value outside the enumerators
// falls through to "error".
const char* ScriptResultName(observe::ScriptResult r) {
  switch (r) {
    case observe::ScriptResult::kOk:
      return "ok";
    case observe::ScriptResult::kError:
      return "error";
    case observe::ScriptResult::kTimeout:
      return "timeout";
    case observe::ScriptResult::kMemoryLimit:
      return "memory_limit";
  }
  return "error";
}

// Resident bytes and CPU seconds of this process, from /proc/self/stat.
bool ReadProcess(double& residentBytes, double& cpuSeconds) {
  // If the file cannot be read, the string stays empty, no parenthesis is found and the function
  // returns false with both outputs untouched.
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  // Skips the parenthesis and the space after it. Searching from the right matters: for "42 (a) b)
  // S 1" the last parenthesis closes the name, and the fields start at "S".
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0, rss = 0;
  // Field 3 (state) is the first after the name; utime is 14, stime 15, rss 24.
  for (int i = 3; i <= 24 && fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
    if (i == 24) rss = std::stod(f);
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // The kernel reports CPU time in clock ticks and resident size in pages. At 100 ticks a second,
  // utime 250 and stime 50 make 3 s; 1000 pages of 4096 bytes make 4096000 bytes.
  cpuSeconds = (utime + stime) / ticks;
  residentBytes = rss * page;
  return true;
}

}  // namespace

// Owns the registry and every handle into it. Member order matters: the registry must be declared
// before the families, whose initializers register with it, and the constructor body then adds
// series to families that already exist. The references and pointers stay valid because the
// registry owns the families, the families own their series, and nothing here removes one.
struct Metrics::State {
  std::string jobType;
  std::mutex renderMu;  // one scrape at a time updates the process figures
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  Family<Counter>& activated = prometheus::BuildCounter()
                                   .Name("camunda_client_worker_job_activated_total")
                                   .Help("Jobs activated by the worker")
                                   .Register(*registry);
  Family<Counter>& handled = prometheus::BuildCounter()
                                 .Name("camunda_client_worker_job_handled_total")
                                 .Help("Jobs whose handler ran to its end")
                                 .Register(*registry);
  Family<Counter>& invocations = prometheus::BuildCounter()
                                     .Name("camunda_job_invocations_total")
                                     .Help("Job activations, completions and failures")
                                     .Register(*registry);
  Family<Histogram>& execution = prometheus::BuildHistogram()
                                     .Name("camunda_job_execution_time_seconds")
                                     .Help("Time from a job's hand-over to a handler to its acknowledgement")
                                     .Register(*registry);
  Family<Gauge>& held = prometheus::BuildGauge()
                            .Name("syscmd_worker_jobs")
                            .Help("Jobs held by the worker: queued, running, and the most it may hold (max)")
                            .Register(*registry);
  Family<Counter>& activationErrors = prometheus::BuildCounter()
                                          .Name("syscmd_worker_activation_errors_total")
                                          .Help("Failed activation calls by gRPC status code")
                                          .Register(*registry);
  Family<Counter>& ackErrors = prometheus::BuildCounter()
                                   .Name("syscmd_worker_acknowledgement_errors_total")
                                   .Help("Failed CompleteJob/FailJob calls by command and gRPC status code")
                                   .Register(*registry);
  Family<Counter>& scripts = prometheus::BuildCounter()
                                 .Name("syscmd_script_evaluations_total")
                                 .Help("Script evaluations by result")
                                 .Register(*registry);
  Family<Histogram>& scriptTime = prometheus::BuildHistogram()
                                      .Name("syscmd_script_evaluation_seconds")
                                      .Help("Duration of script evaluations")
                                      .Register(*registry);
  Family<Counter>& requests = prometheus::BuildCounter()
                                  .Name("syscmd_platform_requests_total")
                                  .Help("Requests to the platform's services by service and status class")
                                  .Register(*registry);
  Family<Histogram>& requestTime = prometheus::BuildHistogram()
                                       .Name("syscmd_platform_request_seconds")
                                       .Help("Duration of requests to the platform's services")
                                       .Register(*registry);
  Family<Counter>& ledger =
      prometheus::BuildCounter()
          .Name("syscmd_ledger_outcomes_total")
          .Help("Command ledger decisions by outcome, and ledger writes that failed (redis_error)")
          .Register(*registry);
  Family<Gauge>& buildInfo =
      prometheus::BuildGauge().Name("syscmd_build_info").Help("Version of the running service").Register(*registry);
  Family<Gauge>& health = prometheus::BuildGauge()
                              .Name("syscmd_health_up")
                              .Help("1 when the health probe (live, ready) answers UP, 0 when DOWN")
                              .Register(*registry);
  Family<Gauge>& resident = prometheus::BuildGauge()
                                .Name("process_resident_memory_bytes")
                                .Help("Resident memory size in bytes")
                                .Register(*registry);
  Family<Counter>& cpu =
      prometheus::BuildCounter().Name("process_cpu_seconds_total").Help("User and system CPU time").Register(*registry);

  // The series of the job type, made once: Family::Add hashes its labels.
  Counter* activatedJobs;
  Counter* handledJobs;
  Counter* invActivated;
  Counter* invCompleted;
  Counter* invFailed;
  Histogram* executionTime;
  Gauge* queued;
  Gauge* running;
  Gauge* maxHeld;
  Histogram* scriptSeconds;
  // Indexed by the enumerator's value, so the values must run from 0 to 3. A new result needs a
  // larger array, an entry in the constructor's loop and a name in ScriptResultName.
  std::array<Counter*, 4> scriptResults;
  Gauge* live;
  Gauge* ready;
  // Indexed like scriptResults, with outcome values from 0 to 4; the constructor's loop must fill
  // each slot before LedgerDecided uses it.
  std::array<Counter*, 5> ledgerOutcomes;
  Gauge* residentBytes;
  Counter* cpuSeconds;

  // Labels are built from the member jobType, as the parameter type has already been moved from.
  // Series added here are exported at 0 before their first event, whereas those looked up by code,
  // command or service appear only once something is recorded.
  explicit State(std::string type, const std::string& version) : jobType(std::move(type)) {
    activatedJobs = &activated.Add({{"type", jobType}});
    handledJobs = &handled.Add({{"type", jobType}});
    invActivated = &invocations.Add({{"type", jobType}, {"action", "activated"}});
    invCompleted = &invocations.Add({{"type", jobType}, {"action", "completed"}});
    invFailed = &invocations.Add({{"type", jobType}, {"action", "failed"}});
    executionTime = &execution.Add({{"type", jobType}}, TimeBuckets());
    queued = &held.Add({{"state", "queued"}});
    running = &held.Add({{"state", "running"}});
    maxHeld = &held.Add({{"state", "max"}});
    scriptSeconds = &scriptTime.Add({}, TimeBuckets());
    for (auto r : {observe::ScriptResult::kOk, observe::ScriptResult::kError, observe::ScriptResult::kTimeout,
                   observe::ScriptResult::kMemoryLimit}) {
      scriptResults[static_cast<size_t>(r)] = &scripts.Add({{"result", ScriptResultName(r)}});
    }
    for (auto o :
         {observe::LedgerOutcome::kSent, observe::LedgerOutcome::kSkippedDone, observe::LedgerOutcome::kResentUnknown,
          observe::LedgerOutcome::kFailedUnknown, observe::LedgerOutcome::kRedisError}) {
      ledgerOutcomes[static_cast<size_t>(o)] = &ledger.Add({{"outcome", std::string(observe::LedgerOutcomeName(o))}});
    }
    // The gauge stays at 1; the information is in its version label.
    buildInfo.Add({{"version", version}}).Set(1);
    live = &health.Add({{"probe", "live"}});
    ready = &health.Add({{"probe", "ready"}});
    residentBytes = &resident.Add({});
    cpuSeconds = &cpu.Add({});
  }
};

Metrics::Metrics(std::string jobType, std::string version)
    : state_(std::make_unique<State>(std::move(jobType), version)) {}

// Defaulted here, where State is a complete type, as destroying it through its owning pointer
// requires.
Metrics::~Metrics() = default;

void Metrics::JobsActivated(std::string_view /*type: one per process*/, int count) {
  // Zero or a negative count records nothing, since a counter may only grow.
  if (count <= 0) return;
  state_->activatedJobs->Increment(count);
  state_->invActivated->Increment(count);
}

// Every outcome other than kCompleted counts as failed, so the handled total grows by one for each
// completed or failed invocation. The time goes into a single histogram whatever the outcome.
void Metrics::JobHandled(std::string_view /*type: one per process*/, observe::JobOutcome outcome, Duration took) {
  state_->handledJobs->Increment();
  (outcome == observe::JobOutcome::kCompleted ? state_->invCompleted : state_->invFailed)->Increment();
  state_->executionTime->Observe(Seconds(took));
}

// Overwrites the gauges with current totals, so callers pass absolute numbers, not changes. The
// three are set one after another, and a scrape in between can see a mix of old and new.
void Metrics::JobsHeld(int queued, int running, int maxJobsActive) {
  state_->queued->Set(queued);
  state_->running->Set(running);
  state_->maxHeld->Set(maxJobsActive);
}

// Family::Add returns the existing series when the labels match, so repeated failures with one
// code add to the same counter.
void Metrics::ActivationFailed(int code) { state_->activationErrors.Add({{"code", GrpcCodeName(code)}}).Increment(); }

void Metrics::AcknowledgementFailed(std::string_view command, int code) {
  state_->ackErrors.Add({{"command", std::string(command)}, {"code", GrpcCodeName(code)}}).Increment();
}

void Metrics::ScriptEvaluated(observe::ScriptResult result, Duration took) {
  state_->scriptResults[static_cast<size_t>(result)]->Increment();
  state_->scriptSeconds->Observe(Seconds(took));
}

// The duration series is labelled by service alone, so quick failures and slow successes share one
// histogram; only the request counter separates them by status class. Each distinct service name
// creates lasting series, so names should come from a small fixed set.
void Metrics::PlatformRequest(std::string_view service, int status, Duration took) {
  const std::string name(service);
  state_->requests.Add({{"service", name}, {"status_class", StatusClass(status)}}).Increment();
  state_->requestTime.Add({{"service", name}}, TimeBuckets()).Observe(Seconds(took));
}

void Metrics::SetHealth(bool live, bool ready) {
  state_->live->Set(live ? 1 : 0);
  state_->ready->Set(ready ? 1 : 0);
}

void Metrics::LedgerDecided(observe::LedgerOutcome outcome) {
  state_->ledgerOutcomes[static_cast<size_t>(outcome)]->Increment();
}

std::string Metrics::Render() {
  // Covers reading the CPU counter and adding to it. Without the lock, two scrapes could both
  // compute the same difference and count that CPU time twice.
  std::lock_guard<std::mutex> lock(state_->renderMu);
  double rss = 0, cpu = 0;
  if (ReadProcess(rss, cpu)) {
    state_->residentBytes->Set(rss);
    // A counter only grows: add what was used since the last scrape.
    const double delta = cpu - state_->cpuSeconds->Value();
    // With the counter at 12.5 and 12.7 s now used, 0.2 is added, which brings it to the process
    // total. When the reading has not advanced, the counter is left alone.
    if (delta > 0) state_->cpuSeconds->Increment(delta);
  }
  std::ostringstream out;
  // Collect runs after the process figures are set, so this scrape already carries them. When
  // ReadProcess fails, the previous figures are exported again.
  prometheus::TextSerializer().Serialize(out, state_->registry->Collect());
  return out.str();
}

// The array position is the gRPC status code, so the order of the names must not change: 14 gives
// "UNAVAILABLE". A code outside 0 to 16 is returned as its number, so 17 gives "17" and -1 gives
// "-1".
std::string GrpcCodeName(int code) {
  static constexpr std::array<const char*, 17> kNames = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) return kNames[static_cast<size_t>(code)];
  return std::to_string(code);
}

}  // namespace svc::management
