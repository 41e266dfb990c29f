#include "service/script/internal/job_queue.h"

#include <utility>

namespace svc::script::internal {

// What the debugger's own activity sets aside and puts back; no script can
// reach the debugger here, but the interface asks for it.
class EvaluationJobs::Saved final : public JS::JobQueue::SavedJobQueue {
 public:
  Saved(JSContext* cx, EvaluationJobs* owner) : owner_(owner), saved_(cx, Queue(js::SystemAllocPolicy())) {
    std::swap(saved_.get(), owner_->queue_.get());
  }
  ~Saved() override { std::swap(saved_.get(), owner_->queue_.get()); }

 private:
  EvaluationJobs* owner_;
  JS::PersistentRooted<Queue> saved_;
};

EvaluationJobs::EvaluationJobs(JSContext* cx) : queue_(cx, Queue(js::SystemAllocPolicy())) {}

JSObject* EvaluationJobs::getIncumbentGlobal(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

bool EvaluationJobs::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                                       JS::HandleObject) {
  if (!queue_.append(job)) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  return true;
}

bool EvaluationJobs::Drain(JSContext* cx, const std::function<bool()>& stopped) {
  // Jobs are taken from the front; the ones already run are cut off now and
  // then, so that an endless chain of reactions does not grow the queue.
  constexpr size_t kCompactEvery = 1024;
  size_t next = 0;
  while (next < queue_.length()) {
    if (stopped()) {
      Discard();
      return false;
    }
    JS::RootedObject job(cx, queue_[next]);
    queue_[next].set(nullptr);
    ++next;
    {
      JSAutoRealm realm(cx, job);
      JS::RootedValue ignored(cx);
      if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
        if (!JS_IsExceptionPending(cx)) {
          Discard();
          return false;
        }
        JS_ClearPendingException(cx);
      }
    }
    if (next == kCompactEvery) {
      queue_.erase(queue_.begin(), queue_.begin() + next);
      next = 0;
    }
  }
  Discard();
  return !stopped();
}

void EvaluationJobs::runJobs(JSContext* cx) {
  Drain(cx, [] { return false; });
}

js::UniquePtr<JS::JobQueue::SavedJobQueue> EvaluationJobs::saveJobQueue(JSContext* cx) {
  auto saved = js::MakeUnique<Saved>(cx, this);
  if (!saved) JS_ReportOutOfMemory(cx);
  return saved;
}

}  // namespace svc::script::internal
