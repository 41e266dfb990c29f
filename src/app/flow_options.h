// The script and conversion settings that a configuration's Script section
// stands for: one mapping for start-up and for the tools that run the job
// path outside the service.
#pragma once

#include "service/config/sections.h"
#include "service/flow/template.h"

namespace app {

// Zero or negative values keep the defaults.
svc::flow::Options FlowOptions(const svc::config::Script& script);

}  // namespace app
