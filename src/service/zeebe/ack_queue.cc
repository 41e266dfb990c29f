#include "service/zeebe/internal/ack_queue.h"

#include "service/zeebe/client.h"

namespace svc::zeebe {

struct AckQueue::Call {
  PendingCompletion Pending;
  Done OnDone;
  // Set by the sending thread once it is done with the call. The answer can
  // only come after the call was sent, but gRPC hands it over through locks
  // of its own; waiting for this flag under mu_ makes the hand-over plain to
  // see, ThreadSanitizer included. Guarded by the queue's mu_, which the
  // thread-safety analysis cannot name from here.
  bool Started = false;
};

AckQueue::AckQueue(ZeebeClient& client) : client_(client), thread_([this] { Run(); }) {}

AckQueue::~AckQueue() { Close(); }

void AckQueue::Complete(const Context& ctx, int64_t key, std::string variables, Done done) {
  bool closing;
  {
    base::MutexLock lock(&mu_);
    closing = closing_;
    // Counted before it is sent, so that Close waits for it.
    if (!closing) ++inFlight_;
  }
  if (closing) return done(client_.CompleteJob(ctx, key, variables));
  auto call = std::make_unique<Call>();
  call->OnDone = std::move(done);
  auto started = client_.StartCompleteJob(call->Pending, ctx, key, std::move(variables), queue_, call.get());
  if (started) {
    // Owned by the queue's thread from here.
    Call* sent = call.release();
    {
      base::MutexLock lock(&mu_);
      sent->Started = true;
    }
    started_.SignalAll();
    return;
  }
  call->OnDone(errors::Fail(started.error()));
  base::MutexLock lock(&mu_);
  if (--inFlight_ == 0) idle_.SignalAll();
}

void AckQueue::Run() {
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) {
    auto* call = static_cast<Call*>(tag);
    {
      base::MutexLock lock(&mu_);
      while (!call->Started) started_.Wait(mu_);
    }
    std::unique_ptr<Call> owned(call);
    owned->OnDone(owned->Pending.Outcome());
    owned.reset();
    base::MutexLock lock(&mu_);
    if (--inFlight_ == 0) idle_.SignalAll();
  }
}

void AckQueue::Close() {
  std::call_once(closed_, [this] {
    {
      base::MutexLock lock(&mu_);
      closing_ = true;
      // Every call has a deadline, so this wait ends.
      while (inFlight_ != 0) idle_.Wait(mu_);
    }
    queue_.Shutdown();
    thread_.join();
  });
}

}  // namespace svc::zeebe
