// The promise jobs of one engine, under the engine's control.
//
// The engine's built-in queue runs every job it holds, one after another,
// even after an interrupt stopped the previous one, and keeps what is left
// for whoever runs it next. This queue belongs to the running evaluation:
// Drain runs the jobs in order until the queue is empty or the evaluation is
// stopped (its time or memory is used up), and Discard empties it without
// running anything, so that no job of one evaluation ever runs in another.
//
// One per engine context, used only on the context's thread; destroy it
// before the context.
#pragma once

#include <functional>

#include "service/script/internal/js_headers.h"

namespace svc::script::internal {

class EvaluationJobs final : public JS::JobQueue {
 public:
  explicit EvaluationJobs(JSContext* cx);

  // Runs the queued jobs, and the jobs they queue, in order. Before each job
  // `stopped()` is asked; when it says so, or a job ends by an uncatchable
  // interrupt, the rest is discarded and Drain returns false. An exception a
  // job throws is its own affair (an unhandled rejection) and is cleared.
  bool Drain(JSContext* cx, const std::function<bool()>& stopped);

  // Empties the queue without running anything.
  void Discard() { queue_.clear(); }

  // JS::JobQueue
  JSObject* getIncumbentGlobal(JSContext* cx) override;
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject promise, JS::HandleObject job, JS::HandleObject allocationSite,
                         JS::HandleObject incumbentGlobal) override;
  void runJobs(JSContext* cx) override;
  bool empty() const override { return queue_.empty(); }

 private:
  using Queue = JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>;
  class Saved;

  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override;

  JS::PersistentRooted<Queue> queue_;
};

}  // namespace svc::script::internal
