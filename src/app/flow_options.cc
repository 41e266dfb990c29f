#include "app/flow_options.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <string>

namespace app {

svc::flow::Options FlowOptions(const svc::config::Script& script, int64_t concurrency,
                               std::optional<size_t> cgroupLimit) {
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
  if (script.TotalMemoryLimit > 0) {
    o.Script.TotalMemoryLimitBytes = static_cast<size_t>(script.TotalMemoryLimit) << 20;
  } else {
    o.Script.TotalMemoryLimitBytes = static_cast<size_t>(std::max<int64_t>(concurrency, 1)) * o.Script.MemoryLimitBytes;
    if (cgroupLimit) o.Script.TotalMemoryLimitBytes = std::min(o.Script.TotalMemoryLimitBytes, *cgroupLimit / 2);
  }
  return o;
}

std::optional<size_t> CgroupMemoryLimit() {
  // cgroup v2: the line "0::<path>", the limit in <mount><path>/memory.max
  // ("max" when there is none).
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroup, line)) {
    if (!line.starts_with("0::")) continue;
    std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    std::string value;
    if (!(max >> value) || value == "max") return std::nullopt;
    size_t bytes = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bytes);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

}  // namespace app
