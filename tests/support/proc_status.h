// A field of /proc/<pid>/status, for tests that bound a process's memory.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testsupport {

// The value of `field` ("VmHWM", "VmRSS", "Threads") of process pid in the
// file's own unit (kB for the memory fields), or -1 when it is not there.
inline long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// This process's peak resident set (VmHWM), in bytes.
inline size_t PeakResidentBytes() { return static_cast<size_t>(ProcStatus(getpid(), "VmHWM")) * 1024; }

}  // namespace testsupport
