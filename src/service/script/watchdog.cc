#include "service/script/internal/watchdog.h"

#include <algorithm>
#include <thread>

namespace svc::script::internal {

Watchdog& Watchdog::Instance() {
  // Never destroyed: the thread may still wait on it while the process exits.
  static Watchdog* instance = new Watchdog();
  return *instance;
}

Watchdog::Watchdog() {
  std::thread([this] { Loop(); }).detach();
}

void Watchdog::Register(Slot* slot) {
  std::lock_guard lock(mu_);
  slots_.push_back(slot);
}

void Watchdog::Unregister(Slot* slot) {
  std::lock_guard lock(mu_);
  slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
}

void Watchdog::Arm(Slot* slot, Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  slot->deadline = deadline;
  slot->nextCheck = std::min(deadline, Clock::now() + kCheckInterval);
  slot->armed = true;
  slot->fired.store(false, std::memory_order_relaxed);
  // The loop sleeps until the earliest time it knew of; wake it only if this
  // slot needs it earlier, which keeps the common case free of wake-ups.
  if (slot->nextCheck < wakeAt_) {
    wakeAt_ = slot->nextCheck;
    cv_.notify_one();
  }
}

bool Watchdog::Disarm(Slot* slot) {
  std::lock_guard lock(mu_);
  slot->armed = false;
  return slot->fired.exchange(false, std::memory_order_relaxed);
}

void Watchdog::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (Slot* s : slots_) {
      if (!s->armed) continue;
      const bool fired = s->fired.load(std::memory_order_relaxed);
      if (!fired && now >= s->deadline) {
        s->fired.store(true, std::memory_order_relaxed);
        JS_RequestInterruptCallback(s->cx);
        s->nextCheck = now + kCheckInterval;
      } else if (now >= s->nextCheck) {
        // After the deadline the interrupts go on until the slot is
        // disarmed: whatever runs after the interrupted code (a promise job,
        // a getter of the result) is stopped as well.
        s->nextCheck = fired ? now + kCheckInterval : std::min(s->deadline, now + kCheckInterval);
        JS_RequestInterruptCallback(s->cx);
      }
      next = std::min(next, s->nextCheck);
    }
    wakeAt_ = next;
    if (next == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, next);
    }
  }
}

}  // namespace svc::script::internal
