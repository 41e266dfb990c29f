// The CompleteJob calls of one worker that are in flight: sent without
// waiting, on a completion queue of the worker's own, whose answers one
// thread of the queue's own hands on. That thread is joined by Close, so
// everything the answers touch is released on it or on the worker's
// threads, never on one of gRPC's.
#pragma once

#include <grpcpp/completion_queue.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "service/base/mutex.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace svc::zeebe {

class ZeebeClient;

class AckQueue {
 public:
  using Done = std::function<void(errors::Status)>;

  // The client must outlive the queue.
  explicit AckQueue(ZeebeClient& client);
  ~AckQueue();  // Close
  AckQueue(const AckQueue&) = delete;
  AckQueue& operator=(const AckQueue&) = delete;

  // Sends CompleteJob under ctx, which must carry a deadline (Close waits
  // for every call in flight). `done` runs once with the outcome: on the
  // queue's thread when the answer comes, or on this thread when the call
  // could not be sent, or, once Close has begun, after the call was sent
  // from here and answered.
  void Complete(const Context& ctx, int64_t key, std::string variables, Done done) ABSL_LOCKS_EXCLUDED(mu_);

  // Takes no more calls, waits until every call in flight has ended and its
  // `done` has returned, and joins the thread. Idempotent.
  void Close() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Call;
  void Run() ABSL_LOCKS_EXCLUDED(mu_);

  ZeebeClient& client_;
  grpc::CompletionQueue queue_;
  base::Mutex mu_;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  int inFlight_ ABSL_GUARDED_BY(mu_) = 0;
  base::CondVar idle_;     // inFlight_ reached 0
  base::CondVar started_;  // a call's Started was set
  std::thread thread_;
  std::once_flag closed_;
};

}  // namespace svc::zeebe
