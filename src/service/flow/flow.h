// The protocol every flow task follows: read the job's custom headers and
// process variables, find the project, convert the node configuration, run
// the task's handler, then complete the job with the process variables (plus
// the handler's result under the job's ElementId) or fail it with the error
// text and one retry fewer.
//
// Stateless; safe to run on several handler threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/zeebe/job.h"

namespace svc::flow {

class Resolver;
// A handler error that Is this one fails the job with no retries left, so
// the engine raises an incident for an operator instead of offering the
// job again (the job's message is the error's text, as for any failure).
extern const errors::Error ErrNoRetries;

// The task handler: (project ID, converted configuration) → result map
// (absent or empty: nothing is added to the variables) or an error.
using Handler =
    std::function<errors::Result<std::optional<json::Value>>(const std::string& projectId, const json::Value& config)>;

// Runs the protocol for one job and reports the outcome to the engine and
// the log. The job is completed through CompleteJobAsync: the outcome is
// logged (with the job's log fields) and a refused completion turns into a
// failure when the answer comes, possibly after Flow has returned, so the
// client must outlive the call. The configuration is converted by
// `resolver` (template.h).
void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job, const Resolver& resolver,
          const Handler& handler);

// The protocol proper; returns the error that fails the job.
errors::Status flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                           const Resolver& resolver, const Handler& handler);

// The text form of the project member: string content, "true"/"false",
// numbers in plain decimal, objects and lists as JSON text, null as "".
std::string ProjectText(const json::Value& v);

}  // namespace svc::flow
