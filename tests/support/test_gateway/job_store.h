// The test gateway's state: the jobs with their history, and every
// activation request as received. It behaves like the engine behind a real
// gateway for the calls the worker makes:
// - a job is activatable when enqueued, after a failure with retries left
//   (once its retry back-off has passed), after its retries are raised out
//   of an incident, and when an activation times out without an outcome;
// - completing or failing a job that is unknown or not activated is
//   NOT_FOUND; failing with 0 retries raises an incident.
// A refused command's error carries the gRPC status code the gateway
// answers with (Error::Code). Thread-safe; waiters are woken whenever a job
// may have become activatable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/errors/errors.h"

namespace testgw {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Job {
  int64_t Key = 0;
  std::string Type;
  std::string BpmnProcessId;
  std::string ElementId;
  std::string CustomHeaders = "{}";
  std::string Variables = "{}";
  std::string TenantId = "<default>";
  int32_t Retries = 3;
  int64_t ProcessInstanceKey = 0;
  int64_t ProcessDefinitionKey = 0;
  int32_t ProcessDefinitionVersion = 1;
  int64_t ElementInstanceKey = 0;
  // activatable, activated, completed, incident, error_thrown
  std::string State = "activatable";
  std::string Worker;
  Clock::time_point ActivatableAt{};  // after a retry back-off
  Clock::time_point TimesOutAt{};     // while activated
  int64_t DeadlineEpochMs = 0;
  // Wall-clock times in ms since the epoch (fractional, to the microsecond)
  // of the latest activation and of the completion, so that benchmarks can
  // measure latency from the gateway's own records; null until they happen.
  json ActivatedAt;
  json CompletedAt;
  json Activations = json::array();
  json Completion;  // null until completed
  json Failures = json::array();
  json ThrownErrors = json::array();
};

// An injected failure of the next activation calls: the call ends with
// this status, at once or, with AfterBatch, after its jobs were sent.
struct ActivationFault {
  int Code = 14;  // UNAVAILABLE
  std::string Message = "injected fault";
  bool AfterBatch = false;
};

// An injected refusal of the next CompleteJob or FailJob calls: the call
// ends with this status without touching the job.
struct CommandFault {
  int Code = 14;  // UNAVAILABLE
  std::string Message = "injected fault";
};

class JobStore {
 public:
  void AddActivationFaults(const ActivationFault& fault, int count);
  std::optional<ActivationFault> TakeActivationFault();
  // command: "complete" or "fail".
  void AddCommandFaults(const std::string& command, const CommandFault& fault, int count);
  std::optional<CommandFault> TakeCommandFault(const std::string& command);

  // Enqueues a job from its control-port description; returns its key.
  svc::errors::Result<int64_t> Enqueue(const json& order);

  // Records an activation request; returns its index in Activations().
  size_t RecordActivation(json request);

  // Activates up to max activatable jobs of type for worker.
  std::vector<Job> Activate(const std::string& type, const std::string& worker, int64_t timeoutMs, int32_t max,
                            size_t requestIndex);

  // Waits until something may have become activatable, or for at most d.
  void Wait(Clock::duration d);

  svc::errors::Status Complete(int64_t key, const std::string& variables);
  svc::errors::Status Fail(int64_t key, int32_t retries, const std::string& message, int64_t retryBackOffMs,
                           const std::string& variables);
  svc::errors::Status ThrowError(int64_t key, const std::string& code, const std::string& message);
  svc::errors::Status UpdateRetries(int64_t key, int32_t retries);

  std::optional<json> JobJson(int64_t key);
  json AllJobs();
  json Activations();
  void Reset();
  // Wakes every waiter for good (the process is stopping).
  void Shutdown();
  bool ShuttingDown();

 private:
  json Describe(const Job& j) const;
  bool ActivatableLocked(const Job& j, Clock::time_point now) const;
  // Moves the jobs whose back-off or activation timeout has passed to ready_.
  void PromoteDueLocked(Clock::time_point now);

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int64_t, Job> jobs_;  // guarded by mu_
  // Indexes, so activation costs do not grow with the jobs already done:
  // activatable keys by type in key order, and the times at which further
  // jobs may become activatable. Entries may be stale; users re-check.
  std::map<std::string, std::set<int64_t>> ready_;     // guarded by mu_
  std::multimap<Clock::time_point, int64_t> pending_;  // guarded by mu_
  json activations_ = json::array();                   // guarded by mu_
  // Keys beyond 2^32, as a real engine hands out.
  int64_t nextKey_ = 2251799813685249;                              // guarded by mu_
  bool shutdown_ = false;                                           // guarded by mu_
  std::vector<ActivationFault> faults_;                             // guarded by mu_
  std::map<std::string, std::vector<CommandFault>> commandFaults_;  // guarded by mu_
};

}  // namespace testgw
