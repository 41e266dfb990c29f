#include "service/flow/trace.h"

#include <any>
#include <utility>

namespace svc::flow {

namespace {
// Its address is the context key.
const char kTraceKey = 0;
}  // namespace

Context WithTrace(const Context& ctx, TraceFunc trace) { return ctx.WithValue(&kTraceKey, std::move(trace)); }

const TraceFunc* TraceOf(const Context& ctx) {
  const std::any* value = ctx.Value(&kTraceKey);
  return value == nullptr ? nullptr : std::any_cast<TraceFunc>(value);
}

}  // namespace svc::flow
