/*
 * Both functions send one FailJob through the given client, FailJobWithMessage by way of
 * FailJobWithRetries, and put the job key into the error text.
 */
#include "service/zeebe/fail_job.h"

namespace svc::zeebe {

errors::Status FailJobWithMessage(const Context& ctx, JobClient& client, const ActivatedJob& job,
                                  const std::string& message) {
  // A job activated with Retries 3 is reported with 2.
  return FailJobWithRetries(ctx, client, job, job.Retries - 1, message);
}

errors::Status FailJobWithRetries(const Context& ctx, JobClient& client, const ActivatedJob& job, int32_t retries,
                                  const std::string& message) {
  auto sent = client.FailJob(ctx, job.Key, retries, message);
  if (!sent)
    return errors::Fail(
        errors::Error::Wrap(fmt::format("fail job {}: {}", job.Key, sent.error().Text()), sent.error()));
  return errors::Ok();
}

}  // namespace svc::zeebe
