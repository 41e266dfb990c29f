// Start-up, stop and watchdog notifications to the service manager.
//
// When the process was started by systemd with NOTIFY_SOCKET set, Ready sends
// READY=1, Stopping sends STOPPING=1, and, when WATCHDOG_USEC is set too, the
// poller's heartbeat (observe::Beat::kPoller) sends WATCHDOG=1 at most once
// per half of the watchdog interval. Without NOTIFY_SOCKET every call does
// nothing. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "service/observe/observer.h"

namespace svc::sdnotify {

class Notifier final : public observe::Observer {
 public:
  // Reads NOTIFY_SOCKET and WATCHDOG_USEC once.
  Notifier();

  bool Enabled() const { return enabled_; }
  // The watchdog interval systemd asked for; zero when none.
  std::chrono::microseconds WatchdogInterval() const { return watchdog_; }

  void Ready();
  void Stopping();
  void Heartbeat(observe::Beat who, int slot) override;

 private:
  bool enabled_ = false;
  std::chrono::microseconds watchdog_{0};
  std::atomic<int64_t> lastPetNs_{0};  // steady-clock time of the last WATCHDOG=1
};

}  // namespace svc::sdnotify
