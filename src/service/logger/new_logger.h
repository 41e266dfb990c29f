// Configures the process-wide logger at start-up: level, format and output
// ("stdout", "stderr", or "file" with a rotating log file writer when a file
// name is set; anything else keeps the current output).
//
// Call once, before other threads log. On error (the rotating writer cannot
// be made) level and format have already been applied and the output is
// left as it was.
#pragma once

#include <cstdint>
#include <string>

#include "service/errors/errors.h"
#include "service/logger/rotating_writer.h"

namespace svc::logger {

struct Options {
  int64_t Level = 0;     // see logger.h; clamped to the range of int
  std::string Format;    // exactly "json" for JSON lines, else text
  std::string Output;    // "stdout", "stderr" or "file"
  RotationOptions File;  // used when Output is "file" and File.OutputFile is set
};

// Applies options. There is nothing to close afterwards: the log file stays
// open until the process ends, so that the last lines of the shutdown still
// reach it.
errors::Status NewLogger(const Options& options);

}  // namespace svc::logger
