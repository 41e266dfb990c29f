// Applies the configuration section Log to the process-wide logger at
// start-up: level, format and output ("stdout", "stderr", or "file" with a
// rotating log file writer when OutputFile is set; anything else keeps the
// current output). Hook settings are read but install nothing.
//
// Call once, before other threads log. On error (the rotating writer cannot
// be created) level and format have already been applied.
#pragma once

#include <functional>

#include "service/config/sections.h"
#include "service/errors/errors.h"

namespace svc::logger {

// Returns the clean-up function (it does nothing: the log file stays open
// until the process ends).
errors::Result<std::function<void()>> NewLogger(const config::Log& c);

}  // namespace svc::logger
