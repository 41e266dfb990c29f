#include "service/logger/new_logger.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "service/logger/logger.h"
#include "service/logger/rotating_writer.h"

namespace svc::logger {

errors::Result<std::function<void()>> NewLogger(const config::Log& c) {
  SetLevel(static_cast<int>(std::clamp<int64_t>(c.Level, INT_MIN, INT_MAX)));
  SetFormatter(c.Format);

  if (c.Output == "stdout") {
    SetOutputStdout();
  } else if (c.Output == "stderr") {
    SetOutputStderr();
  } else if (c.Output == "file" && !c.OutputFile.empty()) {
    RotationOptions o;
    o.output_file = c.OutputFile;
    o.rotation_time = c.RotationTime;
    o.rotation_size = c.RotationSize;
    o.max_age = c.MaxAge;
    o.rotation_count = c.RotationCount;
    auto w = RotatingWriter::New(std::move(o));
    if (!w) return errors::Fail(w.error());
    // Shared so that the output outlives any copy of the writer function.
    std::shared_ptr<RotatingWriter> writer = std::move(*w);
    SetOutput([writer](std::string_view line) {
      if (auto s = writer->Write(line); !s) {
        std::string msg = "Failed to write to log, " + s.error().Text() + "\n";
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, msg.data(), msg.size());
      }
    });
  }
  return std::function<void()>([] {});
}

}  // namespace svc::logger
