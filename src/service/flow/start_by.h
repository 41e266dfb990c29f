// The latest moment a job may start a request to the platform.
//
// The engine offers a job again once its activation deadline has passed, so
// a look-up or a device command that starts after that point races a second
// attempt of the same job, and its outcome could no longer be acknowledged.
// The job's handler sets the moment (its activation deadline less a margin
// for the acknowledgement); the look-ups and the command check it before each
// request they start. A request already running is bounded by the API
// client's own time limit only.
//
// The moment travels in the context, like the trace; a context without one
// never refuses.
#pragma once

#include <chrono>
#include <cstdint>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace svc::flow {

struct StartBy {
  Context::Clock::time_point At;  // no request starts at or after it
  int64_t JobKey = 0;
  int64_t DeadlineEpochMs = 0;  // the job's activation deadline, for the message
  std::chrono::milliseconds Margin{0};
};

// A child of ctx that refuses requests from `by.At` on.
Context WithStartBy(const Context& ctx, StartBy by);

// The moment for a job whose activation deadline is `deadlineEpochMs`
// (milliseconds since the epoch, on the engine's clock), `margin` before it.
StartBy StartByForJob(int64_t jobKey, int64_t deadlineEpochMs, std::chrono::milliseconds margin);

// Ok while a request may still start; otherwise the error that fails the job,
// naming it and its deadline.
errors::Status CheckStartBy(const Context& ctx);

}  // namespace svc::flow
