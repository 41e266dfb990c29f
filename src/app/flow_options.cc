#include "app/flow_options.h"

#include <chrono>

namespace app {

svc::flow::Options FlowOptions(const svc::config::Script& script) {
  svc::flow::Options o;
  if (script.TimeLimit > 0) o.Script.TimeLimit = std::chrono::milliseconds(script.TimeLimit);
  if (script.MemoryLimit > 0) o.Script.MemoryLimitBytes = static_cast<size_t>(script.MemoryLimit) << 20;
  o.Script.Trace = script.Trace;
  if (script.OutputLimit > 0) o.Script.OutputLimitBytes = static_cast<size_t>(script.OutputLimit) << 10;
  o.Script.ModulePaths = script.ModulePaths;
  if (script.ConfigLimit > 0) o.ConfigLimitBytes = static_cast<size_t>(script.ConfigLimit) << 20;
  // A script result larger than the whole configuration may be could never
  // be used, so the configuration's limit bounds the copying of results too.
  o.Script.ResultLimitBytes = o.ConfigLimitBytes;
  return o;
}

}  // namespace app
