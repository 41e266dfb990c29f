// The script and conversion settings that a configuration's Script section
// stands for: the mapping start-up makes, for the tools that run the job
// path outside the service.
#pragma once

#include "service/config/sections.h"
#include "service/flow/template.h"

namespace app::tools {

// Zero or negative values keep the defaults.
svc::flow::Options FlowOptions(const svc::config::Script& script);

}  // namespace app::tools
