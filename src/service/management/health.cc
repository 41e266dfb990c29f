/*
 * Turns the times of past successes into probe answers. The recording methods overwrite a stored
 * time under mu_, and both probes go through Build, which measures every stored time against one
 * `now` while holding the same lock, so a report is one consistent snapshot.
 */
#include "service/management/health.h"

#include <nlohmann/json.hpp>

namespace svc::management {

namespace {

int64_t AgoMs(Health::Clock::time_point then, Health::Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

// A missing time gives DOWN with a null age. The limit itself still counts as UP: with a 30 s
// window, 30.000 s is UP and anything longer is DOWN.
nlohmann::ordered_json Exchange(const std::optional<Health::Clock::time_point>& last, Health::Clock::duration window,
                                Health::Clock::time_point now) {
  nlohmann::ordered_json c;
  const bool up = last && now - *last <= window;
  c["status"] = up ? "UP" : "DOWN";
  if (last) {
    c["lastSuccessMsAgo"] = AgoMs(*last, now);
  } else {
    c["lastSuccessMsAgo"] = nullptr;
  }
  return c;
}

}  // namespace

void Health::StartupFinished() {
  std::lock_guard<std::mutex> lock(mu_);
  started_ = true;
}

void Health::GatewayAnswered() {
  std::lock_guard<std::mutex> lock(mu_);
  gateway_ = Clock::now();
}

void Health::RedisAnswered(bool ok) {
  // A failed PING keeps the last success, so redis turns DOWN only once that success is older than
  // the window.
  if (!ok) return;
  std::lock_guard<std::mutex> lock(mu_);
  redis_ = Clock::now();
}

void Health::Beat(observe::Beat who, int slot) {
  std::lock_guard<std::mutex> lock(mu_);
  beats_[{who, slot}] = Clock::now();
}

Health::Report Health::Live(Clock::time_point now) const { return Build(false, now); }

Health::Report Health::Ready(Clock::time_point now) const { return Build(true, now); }

Health::Report Health::Build(bool forReady, Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::ordered_json worker;
  bool threadsAlive = true;
  int64_t oldest = 0;
  for (const auto& [key, at] : beats_) {
    // `now` is taken before mu_ is locked, so a beat can be later than it; its negative age passes
    // the window test and leaves `oldest` alone.
    const int64_t ago = AgoMs(at, now);
    if (ago > oldest) oldest = ago;
    if (now - at > windows_.Live) threadsAlive = false;
  }
  worker["status"] = threadsAlive && (!forReady || started_) ? "UP" : "DOWN";
  worker["started"] = started_;
  worker["threads"] = beats_.size();
  worker["oldestHeartbeatMsAgo"] = oldest;

  nlohmann::ordered_json gateway = Exchange(gateway_, windows_.Ready, now);
  nlohmann::ordered_json redis = Exchange(redis_, windows_.Ready, now);

  bool up = threadsAlive;
  // Must read both statuses before the objects are moved into doc below.
  if (forReady) up = up && started_ && gateway["status"] == "UP" && redis["status"] == "UP";

  nlohmann::ordered_json doc;
  doc["status"] = up ? "UP" : "DOWN";
  doc["components"]["gateway"] = std::move(gateway);
  doc["components"]["redis"] = std::move(redis);
  doc["components"]["worker"] = std::move(worker);
  return {up, doc.dump()};
}

}  // namespace svc::management
