/*
 * Runs its checks in turn, even after one has failed, and gathers the messages in one list whose
 * emptiness decides the result.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "service/zeebe/worker.h"

namespace svc::zeebe {

errors::Status Validate(const WorkerOptions& o) {
  std::vector<std::string> problems;
  // Durations arrive as bare millisecond counts, so a Timeout of 0 reads "Worker.Timeout 0 is
  // below 1".
  auto atLeast = [&](std::string_view key, int64_t value, int64_t least) {
    if (value < least) problems.push_back(fmt::format("Worker.{} {} is below {}", key, value, least));
  };
  if (o.Name.empty()) problems.push_back("Worker.Name \"\" is empty");
  atLeast("MaxJobsActive", o.MaxJobsActive, 1);
  atLeast("Concurrency", o.Concurrency, 1);
  // With MaxJobsActive 0 and Concurrency 4, only MaxJobsActive is reported: comparing against an
  // invalid limit would add a second, misleading message.
  if (o.Concurrency > o.MaxJobsActive && o.MaxJobsActive >= 1) {
    problems.push_back(
        fmt::format("Worker.Concurrency {} is above Worker.MaxJobsActive {}", o.Concurrency, o.MaxJobsActive));
  }
  atLeast("Timeout", o.Timeout.count(), 1);
  atLeast("PollInterval", o.PollInterval.count(), 1);
  // Written so that NaN fails too.
  if (!(o.PollThreshold > 0 && o.PollThreshold <= 1)) {
    problems.push_back(fmt::format("Worker.PollThreshold {} is outside (0, 1]", o.PollThreshold));
  }
  atLeast("RequestTimeout", o.RequestTimeout.count(), 1);
  // Zero is valid for this and RetryBackoff, so only negative counts fail.
  atLeast("ShutdownTimeout", o.ShutdownTimeout.count(), 0);
  atLeast("RetryBackoff", o.RetryBackoff.count(), 0);
  if (problems.empty()) return errors::Ok();
  return errors::Fail(fmt::format("{}", fmt::join(problems, "; ")));
}

}  // namespace svc::zeebe
