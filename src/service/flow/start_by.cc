#include "service/flow/start_by.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <any>

namespace svc::flow {

namespace {
const char kStartByKey = 0;
}  // namespace

Context WithStartBy(const Context& ctx, StartBy by) { return ctx.WithValue(&kStartByKey, by); }

StartBy StartByForJob(int64_t jobKey, int64_t deadlineEpochMs, std::chrono::milliseconds margin) {
  const auto deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(deadlineEpochMs));
  const auto left = deadline - margin - std::chrono::system_clock::now();
  return {Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(left), jobKey, deadlineEpochMs,
          margin};
}

errors::Status CheckStartBy(const Context& ctx) {
  const std::any* value = ctx.Value(&kStartByKey);
  if (value == nullptr) return errors::Ok();
  const auto& by = std::any_cast<const StartBy&>(*value);
  if (Context::Clock::now() < by.At) return errors::Ok();
  const auto deadline = std::chrono::floor<std::chrono::milliseconds>(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(by.DeadlineEpochMs)));
  return errors::Fail(fmt::format(
      "job {} reached its activation deadline ({:%Y-%m-%dT%H:%M:%S}Z, less {} ms kept for the acknowledgement): "
      "no further platform request is started",
      by.JobKey, deadline, by.Margin.count()));
}

}  // namespace svc::flow
