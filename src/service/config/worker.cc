#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "service/config/sections.h"

namespace svc::config {

errors::Status ValidateWorker(const Worker& w) {
  std::vector<std::string> problems;
  auto atLeast = [&](std::string_view key, int64_t value, int64_t least) {
    if (value < least) problems.push_back(fmt::format("Worker.{} {} is below {}", key, value, least));
  };
  if (w.Name.empty()) problems.push_back("Worker.Name \"\" is empty");
  atLeast("MaxJobsActive", w.MaxJobsActive, 1);
  // The protocol carries the count as a 32-bit number.
  if (w.MaxJobsActive > std::numeric_limits<int32_t>::max()) {
    problems.push_back(
        fmt::format("Worker.MaxJobsActive {} is above {}", w.MaxJobsActive, std::numeric_limits<int32_t>::max()));
  }
  atLeast("Concurrency", w.Concurrency, 1);
  if (w.Concurrency > w.MaxJobsActive && w.MaxJobsActive >= 1) {
    problems.push_back(
        fmt::format("Worker.Concurrency {} is above Worker.MaxJobsActive {}", w.Concurrency, w.MaxJobsActive));
  }
  atLeast("Timeout", w.Timeout, 1);
  atLeast("PollInterval", w.PollInterval, 1);
  // Written so that NaN fails too.
  if (!(w.PollThreshold > 0 && w.PollThreshold <= 1)) {
    problems.push_back(fmt::format("Worker.PollThreshold {} is outside (0, 1]", w.PollThreshold));
  }
  atLeast("RequestTimeout", w.RequestTimeout, 1);
  atLeast("ShutdownTimeout", w.ShutdownTimeout, 0);
  if (problems.empty()) return errors::Ok();
  return errors::Fail(fmt::format("invalid configuration: {}", fmt::join(problems, "; ")));
}

}  // namespace svc::config
