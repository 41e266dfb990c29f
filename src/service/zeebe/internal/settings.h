// Client defaults, as the engine's published clients have them. The job
// worker's defaults are those of WorkerOptions (worker.h).
#pragma once

#include <chrono>

namespace svc::zeebe {

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 26500;
inline constexpr std::chrono::milliseconds kDefaultKeepAlive{45000};

}  // namespace svc::zeebe
