#include "service/logger/new_logger.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "service/base/posix.h"
#include "service/logger/logger.h"

namespace svc::logger {

errors::Status NewLogger(const Options& options) {
  SetLevel(static_cast<int>(std::clamp<int64_t>(options.Level, INT_MIN, INT_MAX)));
  SetFormatter(options.Format);

  if (options.Output == "stdout") {
    SetOutputStdout();
  } else if (options.Output == "stderr") {
    SetOutputStderr();
  } else if (options.Output == "file" && !options.File.OutputFile.empty()) {
    auto w = RotatingWriter::New(options.File);
    if (!w) return errors::Fail(w.error());
    // Shared so that the output outlives any copy of the writer function.
    std::shared_ptr<RotatingWriter> writer = std::move(*w);
    SetOutput([writer](std::string_view line) {
      if (auto s = writer->Write(line); !s) {
        // Standard error is the last resort: a failure there is dropped.
        (void)base::WriteAll(STDERR_FILENO, "Failed to write to log, " + s.error().Text() + "\n");
      }
    });
  }
  return errors::Ok();
}

}  // namespace svc::logger
