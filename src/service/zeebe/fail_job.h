// Reports a job as failed with one retry fewer, so the engine offers it
// again while retries remain and raises an incident when none are left.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/zeebe/job.h"

namespace svc::zeebe {

errors::Status FailJobWithMessage(const Context& ctx, JobClient& client, const ActivatedJob& job,
                                  const std::string& message);
// The same with the retries the engine is to keep (0: an incident).
errors::Status FailJobWithRetries(const Context& ctx, JobClient& client, const ActivatedJob& job, int32_t retries,
                                  const std::string& message);

// The message is the format filled with the arguments (fmt syntax; pass
// "{}" and the text to send a text unchanged).
template <class... Args>
errors::Status FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job,
                       fmt::format_string<Args...> format, Args&&... args) {
  return FailJobWithMessage(ctx, client, job, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace svc::zeebe
