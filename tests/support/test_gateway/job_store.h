// The test gateway's state: the jobs with their history, and every
// activation request as received. It behaves like the engine behind a real
// gateway for the calls the worker makes:
// - a job is activatable when enqueued, after a failure with retries left
//   (once its retry back-off has passed), after its retries are raised out
//   of an incident, and when an activation times out without an outcome;
// - completing or failing a job that is unknown or not activated is
//   NOT_FOUND; failing with 0 retries raises an incident;
// - a job that becomes activatable while a stream of its type is open goes
//   to a stream (round robin), never to long polls; jobs that were
//   activatable before the stream opened are left to polling. A stream
//   holds at most one job it has not written yet, so a client that stops
//   reading takes no more: further jobs wait for a stream that is free, and
//   go to polling once no stream that could take them is open. A job whose
//   write fails, or that its stream closed before writing, goes back at
//   once.
// A refused command's error carries the gRPC status code the gateway
// answers with (Error::Code). Thread-safe; waiters are woken whenever a job
// may have become activatable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
  // When the job became (or, after a back-off, becomes) activatable.
  Clock::time_point ActivatableAt{};
  Clock::time_point TimesOutAt{};  // while activated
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
  std::string Type;  // only calls for this job type take it; empty: any call
};

// An injected refusal of the next CompleteJob or FailJob calls: the call
// ends with this status without touching the job.
struct CommandFault {
  int Code = 14;  // UNAVAILABLE
  std::string Message = "injected fault";
};

// An injected end of the open streams: they end with this status.
struct StreamFault {
  int Code = 14;  // UNAVAILABLE
  std::string Message = "injected fault";
};

// What one stream call does next: write Push, or end with End, or (both
// empty) check its call and ask again.
struct StreamStep {
  std::optional<Job> Push;
  std::optional<StreamFault> End;
};

class JobStore {
 public:
  void AddActivationFaults(const ActivationFault& fault, int count);
  std::optional<ActivationFault> TakeActivationFault(const std::string& type);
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

  // Opens a stream of jobs of type for worker, recorded as given; returns
  // its id. Only jobs that become activatable from now on are pushed to it.
  int64_t OpenStream(json record, const std::string& type, const std::string& worker, int64_t timeoutMs);
  // Waits for at most d for the stream's next job or its end. The job is
  // activated already; the caller writes it and reports Pushed(), or calls
  // CloseStream() when the write failed.
  StreamStep NextPush(int64_t stream, Clock::duration d);
  void Pushed(int64_t stream);
  // The stream is gone: the job it took but has not written is activatable
  // again at once. Jobs already written stay activated.
  void CloseStream(int64_t stream);
  // Ends every open stream of type (every type when empty).
  void BreakStreams(const std::string& type, const StreamFault& fault);

  svc::errors::Status Complete(int64_t key, const std::string& variables);
  svc::errors::Status Fail(int64_t key, int32_t retries, const std::string& message, int64_t retryBackOffMs,
                           const std::string& variables);
  svc::errors::Status ThrowError(int64_t key, const std::string& code, const std::string& message);
  svc::errors::Status UpdateRetries(int64_t key, int32_t retries);

  std::optional<json> JobJson(int64_t key);
  json AllJobs();
  json Activations();
  json Streams();
  void Reset();
  // Wakes every waiter for good (the process is stopping).
  void Shutdown();
  bool ShuttingDown();

 private:
  struct Stream {
    std::string Type;
    std::string Worker;
    int64_t TimeoutMs = 0;
    Clock::time_point OpenedAt;
    bool Open = true;
    std::optional<int64_t> Unwritten;  // the job taken and not yet written
    std::optional<StreamFault> Fault;
    json Record;
  };

  json Describe(const Job& j) const;
  bool ActivatableLocked(const Job& j, Clock::time_point now) const;
  // When j became, or becomes, activatable (a timed-out activation: at its
  // deadline, although it still shows as activated until taken again).
  Clock::time_point ActivatableSinceLocked(const Job& j) const;
  // Moves the jobs whose back-off or activation timeout has passed to ready_
  // (and offers them to the streams).
  void PromoteDueLocked(Clock::time_point now);
  // The job has just become activatable: it goes to a free stream that may
  // take it, or waits in backlog_ while all those are busy writing, or to
  // ready_ for polling when there is none.
  void OfferLocked(Job& j, Clock::time_point now);
  // Activates j for the stream's worker and makes it the stream's next push.
  void AssignLocked(Job& j, int64_t stream, Clock::time_point now);
  // A stream takes a job that became activatable while it was open.
  bool MayTakeLocked(const Stream& s, const Job& j) const;
  // A free stream takes the oldest job of backlog_ it may take.
  void TakeBacklogLocked(int64_t stream, Clock::time_point now);
  void ActivateLocked(Job& j, const std::string& worker, int64_t timeoutMs, json activation, Clock::time_point now);

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int64_t, Job> jobs_;  // guarded by mu_
  // Indexes, so activation costs do not grow with the jobs already done:
  // activatable keys by type in key order, and the times at which further
  // jobs may become activatable. Entries may be stale; users re-check.
  std::map<std::string, std::set<int64_t>> ready_;     // guarded by mu_
  std::multimap<Clock::time_point, int64_t> pending_;  // guarded by mu_
  json activations_ = json::array();                   // guarded by mu_
  // Every stream call by id, in the order opened; Reset forgets the closed.
  std::map<int64_t, Stream> streams_;  // guarded by mu_
  int64_t nextStream_ = 0;             // guarded by mu_
  // Per type: jobs that became activatable while every stream that could
  // take them was busy writing, oldest first (not in ready_). And the stream
  // served last, for round robin.
  std::map<std::string, std::deque<int64_t>> backlog_;  // guarded by mu_
  std::map<std::string, int64_t> lastServed_;           // guarded by mu_
  // Keys beyond 2^32, as a real engine hands out.
  int64_t nextKey_ = 2251799813685249;                              // guarded by mu_
  bool shutdown_ = false;                                           // guarded by mu_
  std::vector<ActivationFault> faults_;                             // guarded by mu_
  std::map<std::string, std::vector<CommandFault>> commandFaults_;  // guarded by mu_
};

}  // namespace testgw
