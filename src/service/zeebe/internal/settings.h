// The job worker's fixed settings. The first five travel in every activation
// request; the rest shape the worker's own scheduling. They are the same for
// every job type, so they are constants rather than configuration.
#pragma once

#include <chrono>
#include <cstdint>

namespace svc::zeebe {

// Recorded by the engine as the job's worker.
inline constexpr const char* kWorkerName = "default";
// A job neither completed nor failed within this time is offered again.
inline constexpr int64_t kJobTimeoutMs = 300000;
// How long the gateway may hold an activation request open (long polling).
inline constexpr int64_t kRequestTimeoutMs = 10000;
// Local deadline of one activation call: the long poll plus a margin, so a
// silent gateway cannot hold the poller for ever.
inline constexpr std::chrono::milliseconds kActivationCallDeadline{kRequestTimeoutMs + 10000};
// Jobs held at once, queued or running; also the queue's capacity.
inline constexpr int kMaxJobsActive = 32;
// Handler threads, each running one job at a time.
inline constexpr int kConcurrency = 4;
// How often the poller re-checks when no job finishes in between.
inline constexpr std::chrono::milliseconds kPollInterval{100};
// Activate again once the held jobs fall to 32 x 0.3, rounded: 10 or fewer.
inline constexpr double kPollThreshold = 0.3;
inline constexpr int kActivationThreshold = static_cast<int>(kMaxJobsActive * kPollThreshold + 0.5);
static_assert(kActivationThreshold == 10);

// Client defaults, as the engine's published clients have them.
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 26500;
inline constexpr std::chrono::milliseconds kDefaultKeepAlive{45000};

}  // namespace svc::zeebe
