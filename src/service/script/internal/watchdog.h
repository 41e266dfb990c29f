// One process-wide thread that enforces the time limit of evaluations.
//
// Each engine context registers a slot. Arming a slot gives it a deadline;
// when the deadline passes before the slot is disarmed, the watchdog marks
// the slot as fired and asks the context to interrupt itself (the engine's
// interrupt callback sees the mark and stops the script; scripts cannot catch
// that), and goes on asking once per kCheckInterval until the slot is
// disarmed, so that no code run after the interrupted one escapes. An
// evaluation that runs longer than kCheckInterval is also interrupted once
// per interval without the mark, so the callback can check its memory while
// the script runs. All members are thread-safe. The watchdog lives for the
// whole process; slots must be unregistered before their context is
// destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "service/script/internal/js_headers.h"

namespace svc::script::internal {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Often enough that an evaluation filling memory as fast as it can
  // (a few hundred MB a second) passes a limit by tens of MB at most.
  static constexpr std::chrono::milliseconds kCheckInterval{25};

  struct Slot {
    JSContext* cx = nullptr;        // set before Register, then read-only
    Clock::time_point deadline{};   // guarded by Watchdog::mu_
    Clock::time_point nextCheck{};  // guarded by Watchdog::mu_
    bool armed = false;             // guarded by Watchdog::mu_
    std::atomic<bool> fired{false};
  };

  static Watchdog& Instance();

  void Register(Slot* slot);
  void Unregister(Slot* slot);
  void Arm(Slot* slot, Clock::time_point deadline);
  // Returns whether the deadline fired while armed.
  bool Disarm(Slot* slot);

 private:
  Watchdog();
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot*> slots_;                             // guarded by mu_
  Clock::time_point wakeAt_ = Clock::time_point::max();  // guarded by mu_
};

}  // namespace svc::script::internal
