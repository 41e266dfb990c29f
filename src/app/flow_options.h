// The script and conversion settings that a configuration's Script section
// stands for: one mapping for start-up and for the tools that run the job
// path outside the service.
#pragma once

#include <cstddef>
#include <optional>

#include "service/config/sections.h"
#include "service/flow/template.h"

namespace app {

// Zero or negative values keep the defaults. `concurrency` evaluations may
// run at once: the default of the shared memory limit is the smaller of that
// many MemoryLimits and half of `cgroupLimit`, the memory limit of the
// process's cgroup when it has one.
svc::flow::Options FlowOptions(const svc::config::Script& script, int64_t concurrency = 1,
                               std::optional<size_t> cgroupLimit = std::nullopt);

// The memory limit of this process's cgroup (cgroup v2 memory.max), when it
// has one.
std::optional<size_t> CgroupMemoryLimit();

}  // namespace app
