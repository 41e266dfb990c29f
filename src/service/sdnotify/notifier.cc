/*
 * Passes service state to systemd, as far as the constructor found it wanted. A zero watchdog_
 * turns Heartbeat off.
 */
#include "service/sdnotify/notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace svc::sdnotify {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Notifier::Notifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  uint64_t usec = 0;
  // sd_watchdog_enabled checks WATCHDOG_PID against this process too.
  if (enabled_ && sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
}

void Notifier::Ready() {
  // The 0 keeps NOTIFY_SOCKET in the environment, which later notifications need.
  if (enabled_) sd_notify(0, "READY=1");
}

void Notifier::Stopping() {
  if (enabled_) sd_notify(0, "STOPPING=1");
}

void Notifier::Heartbeat(observe::Beat who, int /*slot*/) {
  if (watchdog_.count() == 0 || who != observe::Beat::kPoller) return;
  const int64_t now = NowNs();
  // With an interval of 30 s, a beat is passed on once 15 s have gone by since the last.
  const int64_t half = std::chrono::duration_cast<std::chrono::nanoseconds>(watchdog_).count() / 2;
  int64_t last = lastPetNs_.load(std::memory_order_relaxed);
  if (now - last < half) return;
  // Threads that read the same last value race here; one wins and sends.
  if (lastPetNs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) sd_notify(0, "WATCHDOG=1");
}

}  // namespace svc::sdnotify
