// The job worker: activates jobs of one type and runs them through one
// handler, with the fixed settings of internal/settings.h.
//
// Three pieces with one queue between them: a poller thread activates jobs
// while few are held and puts every job received on the queue; a dispatcher
// thread hands queued jobs, in the order received, to idle handler threads;
// kConcurrency handler threads each run one job at a time. A job counts as
// held from its arrival until its handler returns.
//
// Close stops activation at once (an activation call waiting on the long
// poll is cancelled), lets the running handlers finish, and drops the queued
// jobs without a report: the engine offers them again after their timeout.
// Close must not be called from a handler. Failed activations are written to
// standard error (except when the gateway reports exhausted resources) and
// retried after the poll interval, without limit.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/zeebe/client.h"
#include "service/zeebe/job.h"

namespace svc::zeebe {

class JobWorker {
 public:
  JobWorker(std::shared_ptr<ZeebeClient> client, std::string jobType, JobHandler handler);
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Starts the threads. Called once, by OpenWorker.
  void Open();
  // Stops the worker and returns once it has stopped. Idempotent.
  void Close();
  // Returns once the worker has been closed.
  void AwaitClose();

 private:
  void Poll();
  void Dispatch();
  void Handle(size_t slot);
  void Activate(int maxJobs);

  const std::shared_ptr<ZeebeClient> client_;
  const std::string jobType_;
  const JobHandler handler_;

  // One lock for the whole scheduling state; the condition variables wait
  // on it.
  std::mutex mu_;
  std::condition_variable pollerWake_;
  std::condition_variable dispatcherWake_;
  std::condition_variable handlersWake_;
  std::condition_variable closedCv_;
  bool opened_ = false;                             // guarded by mu_
  bool closing_ = false;                            // guarded by mu_
  bool closed_ = false;                             // guarded by mu_
  bool jobFinished_ = false;                        // guarded by mu_
  int held_ = 0;                                    // guarded by mu_
  std::deque<ActivatedJob> queue_;                  // guarded by mu_
  std::vector<std::optional<ActivatedJob>> slots_;  // guarded by mu_; one per handler thread
  int idle_ = 0;                                    // guarded by mu_
  std::shared_ptr<ActivationCall> activation_;      // guarded by mu_; the call running, if any

  std::mutex closeMu_;  // serialises Close
  // Started by Open under mu_ unless closing_ is set; joined by Close under
  // closeMu_ after it has set closing_, so the two never overlap.
  std::thread poller_;
  std::thread dispatcher_;
  std::vector<std::thread> handlers_;
};

// Creates a worker for jobType with the fixed settings and opens it.
std::unique_ptr<JobWorker> OpenWorker(std::shared_ptr<ZeebeClient> client, std::string jobType, JobHandler handler);

}  // namespace svc::zeebe
