#include "job_store.h"

namespace testgw {

namespace {

constexpr int kNotFound = 5;         // grpc::StatusCode::NOT_FOUND
constexpr int kInvalidArgument = 3;  // grpc::StatusCode::INVALID_ARGUMENT

// A JSON field given as an object (kept as its compact text) or as raw text
// (kept unchanged, even when it is not valid JSON: tests feed malformed
// fields on purpose).
bool TextOrObject(const json& order, const char* name, std::string* out, std::string* error) {
  if (!order.contains(name)) return true;
  const json& v = order[name];
  if (v.is_string()) {
    *out = v.get<std::string>();
  } else if (v.is_object()) {
    *out = v.dump();
  } else {
    *error = std::string(name) + " must be an object or a text";
    return false;
  }
  return true;
}

bool IsObjectText(const std::string& text) {
  if (text.empty()) return true;
  json v = json::parse(text, nullptr, false);
  return !v.is_discarded() && v.is_object();
}

int64_t EpochMs(Clock::time_point t) {
  auto fromNow = t - Clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (std::chrono::system_clock::now() + fromNow).time_since_epoch())
      .count();
}

double NowEpochMs() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(us.count()) / 1000.0;
}

Outcome NotFound(int64_t key, const char* what) {
  return {kNotFound, "Expected to " + std::string(what) + " job with key '" + std::to_string(key) +
                         "', but no such job was found or it is not activated"};
}

}  // namespace

std::optional<int64_t> JobStore::Enqueue(const json& order, std::string* error) {
  if (!order.is_object()) {
    *error = "body must be a JSON object";
    return std::nullopt;
  }
  Job j;
  try {
    j.type = order.value("type", "");
    j.bpmnProcessId = order.value("bpmnProcessId", "process");
    j.elementId = order.value("elementId", "task");
    j.retries = order.value("retries", 3);
    j.tenantId = order.value("tenantId", "<default>");
    j.processDefinitionVersion = order.value("processDefinitionVersion", 1);
  } catch (const json::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
  if (j.type.empty()) {
    *error = "type is required";
    return std::nullopt;
  }
  if (!TextOrObject(order, "customHeaders", &j.customHeaders, error) ||
      !TextOrObject(order, "variables", &j.variables, error)) {
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  j.key = nextKey_++;
  j.processInstanceKey = j.key + 1000000;
  j.elementInstanceKey = j.key + 2000000;
  j.processDefinitionKey = 2251799813600000;
  int64_t key = j.key;
  ready_[j.type].insert(key);
  jobs_.emplace(key, std::move(j));
  changed_.notify_all();
  return key;
}

void JobStore::AddActivationFaults(const ActivationFault& fault, int count) {
  std::lock_guard lock(mu_);
  faults_.insert(faults_.end(), count, fault);
}

std::optional<ActivationFault> JobStore::TakeActivationFault() {
  std::lock_guard lock(mu_);
  if (faults_.empty()) return std::nullopt;
  ActivationFault f = faults_.front();
  faults_.erase(faults_.begin());
  return f;
}

size_t JobStore::RecordActivation(json request) {
  std::lock_guard lock(mu_);
  activations_.push_back(std::move(request));
  return activations_.size() - 1;
}

bool JobStore::ActivatableLocked(const Job& j, Clock::time_point now) const {
  if (j.state == "activatable") return now >= j.activatableAt;
  return j.state == "activated" && now >= j.timesOutAt;
}

void JobStore::PromoteDueLocked(Clock::time_point now) {
  while (!pending_.empty() && pending_.begin()->first <= now) {
    int64_t key = pending_.begin()->second;
    pending_.erase(pending_.begin());
    auto it = jobs_.find(key);
    if (it != jobs_.end() && ActivatableLocked(it->second, now)) ready_[it->second.type].insert(key);
  }
}

std::vector<Job> JobStore::Activate(const std::string& type, const std::string& worker, int64_t timeoutMs,
                                    int32_t max, size_t requestIndex) {
  std::lock_guard lock(mu_);
  std::vector<Job> out;
  auto now = Clock::now();
  PromoteDueLocked(now);
  auto& ready = ready_[type];
  while (!ready.empty() && static_cast<int32_t>(out.size()) < max) {
    int64_t key = *ready.begin();
    ready.erase(ready.begin());
    auto it = jobs_.find(key);
    if (it == jobs_.end() || !ActivatableLocked(it->second, now)) continue;
    Job& j = it->second;
    j.state = "activated";
    j.worker = worker;
    j.timesOutAt = now + std::chrono::milliseconds(timeoutMs);
    j.deadlineEpochMs = EpochMs(j.timesOutAt);
    j.activatedAt = NowEpochMs();
    j.activations.push_back({{"worker", worker}, {"request", requestIndex}, {"deadline", j.deadlineEpochMs}});
    pending_.emplace(j.timesOutAt, key);
    out.push_back(j);
  }
  return out;
}

void JobStore::Wait(Clock::duration d) {
  std::unique_lock lock(mu_);
  if (shutdown_) return;
  changed_.wait_for(lock, d);
}

Outcome JobStore::Complete(int64_t key, const std::string& variables) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end() || it->second.state != "activated") return NotFound(key, "complete");
  if (!IsObjectText(variables)) return {kInvalidArgument, "Expected variables to be a JSON object: " + variables};
  it->second.state = "completed";
  it->second.completion = {{"variables", variables}};
  it->second.completedAt = NowEpochMs();
  return {};
}

Outcome JobStore::Fail(int64_t key, int32_t retries, const std::string& message, int64_t retryBackOffMs,
                       const std::string& variables) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end() || it->second.state != "activated") return NotFound(key, "fail");
  if (!IsObjectText(variables)) return {kInvalidArgument, "Expected variables to be a JSON object: " + variables};
  Job& j = it->second;
  j.failures.push_back({{"retries", retries}, {"errorMessage", message}, {"retryBackOff", retryBackOffMs}});
  j.retries = retries;
  if (retries > 0) {
    j.state = "activatable";
    j.activatableAt = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(retryBackOffMs, 0));
    if (retryBackOffMs > 0) {
      pending_.emplace(j.activatableAt, key);
    } else {
      ready_[j.type].insert(key);
    }
  } else {
    j.state = "incident";
  }
  changed_.notify_all();
  return {};
}

Outcome JobStore::ThrowError(int64_t key, const std::string& code, const std::string& message) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end() || it->second.state != "activated") return NotFound(key, "throw an error for");
  it->second.state = "error_thrown";
  it->second.thrownErrors.push_back({{"errorCode", code}, {"errorMessage", message}});
  return {};
}

Outcome JobStore::UpdateRetries(int64_t key, int32_t retries) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end() || it->second.state == "completed" || it->second.state == "error_thrown") {
    return NotFound(key, "update retries of");
  }
  if (retries < 1) return {kInvalidArgument, "Expected retries to be greater than zero"};
  Job& j = it->second;
  j.retries = retries;
  if (j.state == "incident") {
    j.state = "activatable";
    j.activatableAt = Clock::now();
    ready_[j.type].insert(key);
    changed_.notify_all();
  }
  return {};
}

json JobStore::Describe(const Job& j) const {
  return {{"key", j.key},
          {"type", j.type},
          {"state", j.state},
          {"retries", j.retries},
          {"bpmnProcessId", j.bpmnProcessId},
          {"elementId", j.elementId},
          {"customHeaders", j.customHeaders},
          {"variables", j.variables},
          {"worker", j.worker},
          {"activations", j.activations},
          {"completion", j.completion},
          {"activatedAt", j.activatedAt},
          {"completedAt", j.completedAt},
          {"failures", j.failures},
          {"thrownErrors", j.thrownErrors}};
}

std::optional<json> JobStore::JobJson(int64_t key) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return std::nullopt;
  return Describe(it->second);
}

json JobStore::AllJobs() {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& [key, j] : jobs_) out.push_back(Describe(j));
  return out;
}

json JobStore::Activations() {
  std::lock_guard lock(mu_);
  return activations_;
}

void JobStore::Reset() {
  std::lock_guard lock(mu_);
  jobs_.clear();
  ready_.clear();
  pending_.clear();
  faults_.clear();
  activations_ = json::array();
  changed_.notify_all();
}

void JobStore::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  changed_.notify_all();
}

bool JobStore::ShuttingDown() {
  std::lock_guard lock(mu_);
  return shutdown_;
}

}  // namespace testgw
