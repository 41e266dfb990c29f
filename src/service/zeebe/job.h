// The activated job record and the job-client face that the worker hands to
// job handlers.
//
// ActivatedJob mirrors the gateway protocol's record field by field; the
// JSON fields (CustomHeaders, Variables) stay raw text exactly as the gateway
// sent them, so malformed JSON reaches the handler to report, never the
// worker to crash on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace svc::zeebe {

struct ActivatedJob {
  int64_t Key = 0;
  std::string Type;
  int64_t ProcessInstanceKey = 0;
  std::string BpmnProcessId;
  int32_t ProcessDefinitionVersion = 0;
  int64_t ProcessDefinitionKey = 0;
  std::string ElementId;
  int64_t ElementInstanceKey = 0;
  std::string CustomHeaders;  // JSON object text
  std::string Worker;
  int32_t Retries = 0;
  int64_t Deadline = 0;   // epoch milliseconds
  std::string Variables;  // JSON object text
  std::string TenantId;
};

// Completes and fails jobs. Implementations are safe for concurrent use by
// all handler threads. The context's deadline bounds the call; a context
// without a deadline leaves the call unbounded.
class JobClient {
 public:
  virtual ~JobClient() = default;

  // variables: a JSON object as text (empty text sends none).
  virtual errors::Status CompleteJob(const Context& ctx, int64_t key, std::string_view variables) = 0;
  virtual errors::Status FailJob(const Context& ctx, int64_t key, int32_t retries, std::string_view message) = 0;

  // Sends CompleteJob without waiting for its answer where the client can;
  // `done` is called once with the outcome, on whatever thread the client
  // chooses (this one, after the call, by default). Whoever calls it must
  // keep the client alive until then.
  virtual void CompleteJobAsync(const Context& ctx, int64_t key, std::string variables,
                                std::function<void(errors::Status)> done) {
    done(CompleteJob(ctx, key, variables));
  }

  errors::Status CompleteJob(int64_t key, std::string_view variables) {
    return CompleteJob(Context::Background(), key, variables);
  }
  errors::Status FailJob(int64_t key, int32_t retries, std::string_view message) {
    return FailJob(Context::Background(), key, retries, message);
  }
};

// Runs one job. It must complete or fail the job itself; the worker counts
// the job as finished when it returns, whatever the outcome.
using JobHandler = std::function<void(JobClient&, const ActivatedJob&)>;

}  // namespace svc::zeebe
