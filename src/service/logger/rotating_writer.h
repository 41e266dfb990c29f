// A log file writer that switches files by time period and by size.
//
// Files are named <output>.<YYYYmmddHHMM> after the local wall-clock start of
// the current period (periods of RotationTime minutes, aligned to multiples
// of that length counted from the epoch in local time: 60 → on the hour,
// 1440 → at local midnight). When RotationSize >= 1 and the current file has
// reached that size, the next write goes to <name>.1, <name>.2, … (the next
// generation that does not exist yet) within the same period.
//
// On every switch to a new file, <output> is made a symbolic link to it
// (built as <output>_symlink and renamed into place), and old files are
// cleaned up: candidates are <output>.* except names ending in "_lock" or
// "_symlink"; with MaxAge > 0 those last modified more than MaxAge minutes
// ago are deleted, with RotationCount > 0 all but the newest RotationCount
// (symbolic links excepted); with both 0 the age limit is 7 days. Newest
// means the latest period, then the highest generation as a number (a name
// without a suffix is generation 0: <name> < <name>.1 < <name>.2 < <name>.10).
// The file being written and the file the link points to are never deleted,
// whatever either limit says.
// Deletion runs on a background thread while an exclusively created
// "<new file>_lock" keeps two clean-ups (also of other processes) apart.
// Link and clean-up failures go to standard error and never fail a write.
//
// Files are opened lazily, on the first write, for appending (mode 0644);
// missing directories are created with mode 0755.
//
// Thread-safe: Write serialises itself. Destroying the writer waits for a
// running clean-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "service/base/posix.h"
#include "service/errors/errors.h"

namespace svc::logger {

struct RotationOptions {
  std::string OutputFile;    // link name and prefix of the file names
  int64_t RotationTime = 0;  // minutes; 0 or less: every minute
  int64_t RotationSize = 0;  // bytes; less than 1: no size limit
  int64_t MaxAge = 0;        // minutes
  uint64_t RotationCount = 0;
  // The clock deciding periods and ages; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;
};

class RotatingWriter {
 public:
  // Fails with "options MaxAge and RotationCount cannot be both set".
  static errors::Result<std::unique_ptr<RotatingWriter>> New(RotationOptions options);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes data to the current file, switching files first when the period
  // changed or the size limit was reached. A file that cannot be opened
  // fails with "failed to open file <path>: <reason>".
  errors::Status Write(std::string_view data);

  // The path of the file written last (empty before the first write).
  std::string CurrentFile() const;

  // Waits until a background clean-up, if any, has finished.
  void WaitCleanup();

  // The file name of the period containing t, without generation suffix.
  std::string PeriodFileName(std::chrono::system_clock::time_point t) const;

 private:
  explicit RotatingWriter(RotationOptions options);
  errors::Status OpenFile(const std::string& path);
  void Link(const std::string& path);
  void Cleanup(const std::string& path);

  const RotationOptions opt_;
  const std::chrono::minutes maxAge_;  // 0: no age limit
  mutable std::mutex mu_;
  base::UniqueFd fd_;    // guarded by mu_
  std::string curBase_;  // guarded by mu_
  std::string curFile_;  // guarded by mu_
  int generation_ = 0;   // guarded by mu_
  std::thread cleaner_;  // guarded by mu_
};

}  // namespace svc::logger
