// The job worker: activates jobs of one type and runs them through one
// handler.
//
// A poller thread activates jobs while few are held and puts every job
// received on one queue; with StreamEnabled, a stream thread also keeps a
// job stream open and queues every job the gateway pushes to it, while the
// poller goes on as backfill, without long polling, every PollInterval, for
// jobs that were activatable before the stream opened. Concurrency handler
// threads take the queued jobs in the order received, one at a time: each
// job queued wakes one of them. A job counts as held from its arrival until
// its handler returns (and its asynchronous completion, if any, has been
// answered); the poller is woken early only when the held jobs fall to the
// threshold. The worker never holds more than MaxJobsActive: an activation
// call reserves the jobs it asks for until it ends, and the stream is read
// only while a slot is free (one slot is reserved for the read), so that a
// full worker holds the gateway back through gRPC's flow control. A stream
// that ends or fails is opened again, at once when it had delivered jobs,
// else after the backoff below.
//
// A failed activation is logged ("Failed to activate jobs for worker
// '<name>': rpc error: code = <code> desc = <message>"; a failed stream
// "Failed to stream jobs for worker ...", at warning level for
// RESOURCE_EXHAUSTED, the gateway's back-pressure, else at error level) and
// tried again after an exponential backoff (internal/backoff.h) that the
// next successful call resets. While the channel is down, the poller also
// tries again as soon as the channel has reconnected.
//
// The JobClient a handler receives sends each CompleteJob and FailJob under
// a deadline of its own (AcknowledgementTimeout from when it is sent),
// whatever the context passed in has left, so a job whose command ran late
// is still acknowledged. A call refused with UNAVAILABLE or
// RESOURCE_EXHAUSTED is sent again after the backoff while that deadline
// allows; one refused for its size ("message larger than max") never
// succeeds, so it fails at once with both sizes named. CompleteJobAsync returns at once: the call goes out on the
// worker's own completion queue, a completion that lands is handled on that
// queue's thread and a refused one on a handler thread (sent again as
// above), and the job counts as held until then.
//
// Close drains in order: activation stops at once (a call waiting on the
// long poll is cancelled) and no queued job starts any more; every job not
// started is handed back at once with FailJob, its retries unchanged and
// without retry backoff, so another worker can take it at once; running
// jobs go on until ShutdownTimeout has passed. A job still running then is
// logged by key and left to the engine's job timeout: Close returns without
// waiting for it, and its thread ends on its own when the handler returns.
// Completions in flight are waited for (they have their own deadline).
// Close must not be called from a handler.
//
// Reports to the process's observer (service/observe): jobs activated,
// handled and held, failed activations and acknowledgements, and heartbeats
// of the poller (also while it waits on the long poll) and of every handler
// thread (when idle and after each job), each at least every two seconds.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/base/mutex.h"
#include "service/zeebe/client.h"
#include "service/zeebe/job.h"

namespace svc::zeebe {

// The worker's settings; the defaults are those of the engine's published
// clients. Valid values (see Validate): counts and durations above zero
// (ShutdownTimeout and RetryBackoff may be zero), PollThreshold in (0, 1], Concurrency at most
// MaxJobsActive.
struct WorkerOptions {
  std::string Name = "default";                             // recorded by the engine as the job's worker
  int MaxJobsActive = 32;                                   // jobs held at once, queued or running
  int Concurrency = 4;                                      // handler threads
  std::chrono::milliseconds Timeout{300000};                // the job is offered again if not acknowledged by then
  std::chrono::milliseconds PollInterval{100};              // re-check when no job finishes in between
  double PollThreshold = 0.3;                               // activate once held <= MaxJobsActive x this, rounded
  std::chrono::milliseconds RequestTimeout{10000};          // the gateway's long poll
  std::chrono::milliseconds ShutdownTimeout{20000};         // how long Close waits for running jobs
  bool StreamEnabled = false;                               // also take jobs from a job stream
  std::vector<std::string> TenantIds;                       // empty: none sent
  std::chrono::milliseconds AcknowledgementTimeout{10000};  // of each CompleteJob and FailJob
  // Sent with every failure a handler reports: the engine offers the job
  // again only after it, so a short outage does not spend every retry at
  // once. Not sent when a stop hands back jobs it has not started.
  std::chrono::milliseconds RetryBackoff{0};
};

// Fails when a setting is out of range, naming each such one as its
// configuration key with its value ("Worker.Concurrency 40 is above
// Worker.MaxJobsActive 32"), several joined by "; ". A worker opened with
// options that fail here is undefined.
errors::Status Validate(const WorkerOptions& options);

class JobWorker {
 public:
  JobWorker(std::shared_ptr<ZeebeClient> client, std::string jobType, JobHandler handler, WorkerOptions options = {});
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Starts the threads. Called once, by OpenWorker.
  void Open() ABSL_LOCKS_EXCLUDED(closeMu_);
  // Drains and stops the worker (see above) and returns once it has
  // stopped. Idempotent.
  void Close() ABSL_LOCKS_EXCLUDED(closeMu_);
  // Returns once the worker has been closed.
  void AwaitClose();

 private:
  // Everything the threads share, held by them too: a handler thread left
  // running by Close may outlive the worker.
  struct State;
  const std::shared_ptr<State> state_;

  // The phases of Close, in order, each taking the state's lock for itself.
  // StopActivating returns false when the worker was closed already.
  bool StopActivating() ABSL_EXCLUSIVE_LOCKS_REQUIRED(closeMu_);
  std::deque<ActivatedJob> TakeQueued() ABSL_EXCLUSIVE_LOCKS_REQUIRED(closeMu_);
  // Waits for the running jobs until drainEnds, then ends the handler
  // threads; returns the keys of the jobs still running.
  std::vector<int64_t> DrainUntil(std::chrono::steady_clock::time_point drainEnds)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(closeMu_);

  // Serialises Open and Close, which own the threads; taken before the
  // state's lock, never while holding it.
  base::Mutex closeMu_;
  std::thread poller_ ABSL_GUARDED_BY(closeMu_);
  std::thread streamer_ ABSL_GUARDED_BY(closeMu_);  // only with StreamEnabled
  // Joined by Close, or detached when still running a job after the drain.
  std::vector<std::thread> handlers_ ABSL_GUARDED_BY(closeMu_);
};

// Creates a worker for jobType and opens it.
std::unique_ptr<JobWorker> OpenWorker(std::shared_ptr<ZeebeClient> client, std::string jobType, JobHandler handler,
                                      WorkerOptions options = {});

}  // namespace svc::zeebe
