// The delay between retries of a failing call, as the engine's own clients
// space them: 50 ms after the first failure, 1.6 times longer after each
// further one, never above 5 s, each delay varied by up to ±10 % so that
// workers that failed together do not retry together. Reset on success.
// Not thread-safe: one per retrying loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>

namespace svc::zeebe {

class Backoff {
 public:
  using Duration = std::chrono::milliseconds;

  struct Params {
    Duration Initial{50};
    double Factor = 1.6;
    Duration Max{5000};
    double Jitter = 0.1;
  };

  Backoff() : Backoff(Params{}) {}
  explicit Backoff(Params p) : params_(p) {}

  // The delay before the next attempt; each call is one more failure.
  Duration Next() {
    double base = std::min(static_cast<double>(params_.Max.count()),
                           static_cast<double>(params_.Initial.count()) * Power(params_.Factor, failures_));
    ++failures_;
    // Seeded at the first failure: most retry loops never see one, and
    // seeding costs more than a whole successful acknowledgement's worth of
    // our own work.
    if (!rng_) rng_.emplace(std::random_device{}());
    std::uniform_real_distribution<double> spread(1 - params_.Jitter, 1 + params_.Jitter);
    return Duration(static_cast<int64_t>(base * spread(*rng_) + 0.5));
  }
  void Reset() { failures_ = 0; }
  // Failures since the last reset.
  int Failures() const { return failures_; }

 private:
  static double Power(double x, int n) {
    double r = 1;
    // Past the cap the exact value no longer matters; stop before it overflows.
    for (int i = 0; i < n && r < 1e12; ++i) r *= x;
    return r;
  }

  Params params_;
  std::optional<std::mt19937> rng_;
  int failures_ = 0;
};

}  // namespace svc::zeebe
