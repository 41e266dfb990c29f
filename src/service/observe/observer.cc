/*
 * Fans each reported event out to the installed observers. Get returns one process-wide Fanout,
 * whose overrides pass their arguments through Each over a fixed array of atomic pointers. Install
 * and Uninstall change that array by compare-and-swap, so reporting takes no lock and may run
 * alongside them.
 */
#include "service/observe/observer.h"

#include <array>
#include <atomic>

namespace svc::observe {

namespace {

std::array<std::atomic<Observer*>, kMaxObservers> slots{};

template <class F>
void Each(F&& f) {
  // The acquire load pairs with the swap in Install: a thread that sees the pointer also sees the
  // observer fully built. A gap left by Uninstall is skipped and does not hide later slots.
  for (auto& slot : slots) {
    if (Observer* o = slot.load(std::memory_order_acquire)) f(*o);
  }
}

class Fanout final : public Observer {
 public:
  void JobsActivated(std::string_view type, int count) override {
    Each([&](Observer& o) { o.JobsActivated(type, count); });
  }
  void JobHandled(std::string_view type, JobOutcome outcome, Duration took) override {
    Each([&](Observer& o) { o.JobHandled(type, outcome, took); });
  }
  void JobsHeld(int queued, int running, int maxJobsActive) override {
    Each([&](Observer& o) { o.JobsHeld(queued, running, maxJobsActive); });
  }
  void ActivationFailed(int code) override {
    Each([&](Observer& o) { o.ActivationFailed(code); });
  }
  void AcknowledgementFailed(std::string_view command, int code) override {
    Each([&](Observer& o) { o.AcknowledgementFailed(command, code); });
  }
  void ScriptEvaluated(ScriptResult result, Duration took) override {
    Each([&](Observer& o) { o.ScriptEvaluated(result, took); });
  }
  void PlatformRequest(std::string_view service, int status, Duration took) override {
    Each([&](Observer& o) { o.PlatformRequest(service, status, took); });
  }
  void LedgerDecided(LedgerOutcome outcome) override {
    Each([&](Observer& o) { o.LedgerDecided(outcome); });
  }
  void Heartbeat(Beat who, int slot) override {
    Each([&](Observer& o) { o.Heartbeat(who, slot); });
  }
};

Fanout fanout;

}  // namespace

Observer& Get() { return fanout; }

std::string_view LedgerOutcomeName(LedgerOutcome o) {
  switch (o) {
    case LedgerOutcome::kSent:
      return "sent";
    case LedgerOutcome::kSkippedDone:
      return "skipped_done";
    case LedgerOutcome::kResentUnknown:
      return "resent_unknown";
    case LedgerOutcome::kFailedUnknown:
      return "failed_unknown";
    case LedgerOutcome::kRedisError:
      return "redis_error";
  }
  // Reached only by a value outside the enumerators.
  return "redis_error";
}

bool Install(Observer* observer) {
  for (auto& slot : slots) {
    // A failed swap overwrites expected with the slot's pointer, so it is reset for each slot.
    Observer* expected = nullptr;
    if (slot.compare_exchange_strong(expected, observer, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// Goes on after a match, because an observer installed twice holds two slots. It does not wait for
// calls already under way.
void Uninstall(Observer* observer) {
  for (auto& slot : slots) {
    Observer* expected = observer;
    slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }
}

}  // namespace svc::observe
