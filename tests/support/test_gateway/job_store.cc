#include "job_store.h"

namespace testgw {

namespace errors = svc::errors;

namespace {

constexpr int kNotFound = 5;         // grpc::StatusCode::NOT_FOUND
constexpr int kInvalidArgument = 3;  // grpc::StatusCode::INVALID_ARGUMENT

// A JSON field given as an object (kept as its compact text) or as raw text
// (kept unchanged, even when it is not valid JSON: tests feed malformed
// fields on purpose).
errors::Status TextOrObject(const json& order, const char* name, std::string& out) {
  if (!order.contains(name)) return errors::Ok();
  const json& v = order[name];
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_object()) {
    out = v.dump();
  } else {
    return errors::Fail(std::string(name) + " must be an object or a text");
  }
  return errors::Ok();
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

errors::Error Refused(int code, std::string message) { return errors::Error(std::move(message)).WithCode(code); }

errors::Error NotFound(int64_t key, const char* what) {
  return Refused(kNotFound, "Expected to " + std::string(what) + " job with key '" + std::to_string(key) +
                                "', but no such job was found or it is not activated");
}

}  // namespace

errors::Result<int64_t> JobStore::Enqueue(const json& order) {
  if (!order.is_object()) return errors::Fail("body must be a JSON object");
  Job j;
  try {
    j.Type = order.value("type", "");
    j.BpmnProcessId = order.value("bpmnProcessId", "process");
    j.ElementId = order.value("elementId", "task");
    j.Retries = order.value("retries", 3);
    j.TenantId = order.value("tenantId", "<default>");
    j.ProcessDefinitionVersion = order.value("processDefinitionVersion", 1);
  } catch (const json::exception& e) {
    return errors::Fail(e.what());
  }
  if (j.Type.empty()) return errors::Fail("type is required");
  if (auto s = TextOrObject(order, "customHeaders", j.CustomHeaders); !s) return errors::Fail(s.error());
  if (auto s = TextOrObject(order, "variables", j.Variables); !s) return errors::Fail(s.error());
  std::lock_guard lock(mu_);
  j.Key = nextKey_++;
  j.ProcessInstanceKey = j.Key + 1000000;
  j.ElementInstanceKey = j.Key + 2000000;
  j.ProcessDefinitionKey = 2251799813600000;
  int64_t key = j.Key;
  ready_[j.Type].insert(key);
  jobs_.emplace(key, std::move(j));
  changed_.notify_all();
  return key;
}

void JobStore::AddActivationFaults(const ActivationFault& fault, int count) {
  std::lock_guard lock(mu_);
  faults_.insert(faults_.end(), count, fault);
}

void JobStore::AddCommandFaults(const std::string& command, const CommandFault& fault, int count) {
  std::lock_guard lock(mu_);
  auto& list = commandFaults_[command];
  list.insert(list.end(), count, fault);
}

std::optional<CommandFault> JobStore::TakeCommandFault(const std::string& command) {
  std::lock_guard lock(mu_);
  auto it = commandFaults_.find(command);
  if (it == commandFaults_.end() || it->second.empty()) return std::nullopt;
  CommandFault f = it->second.front();
  it->second.erase(it->second.begin());
  return f;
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
  if (j.State == "activatable") return now >= j.ActivatableAt;
  return j.State == "activated" && now >= j.TimesOutAt;
}

void JobStore::PromoteDueLocked(Clock::time_point now) {
  while (!pending_.empty() && pending_.begin()->first <= now) {
    int64_t key = pending_.begin()->second;
    pending_.erase(pending_.begin());
    auto it = jobs_.find(key);
    if (it != jobs_.end() && ActivatableLocked(it->second, now)) ready_[it->second.Type].insert(key);
  }
}

std::vector<Job> JobStore::Activate(const std::string& type, const std::string& worker, int64_t timeoutMs, int32_t max,
                                    size_t requestIndex) {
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
    j.State = "activated";
    j.Worker = worker;
    j.TimesOutAt = now + std::chrono::milliseconds(timeoutMs);
    j.DeadlineEpochMs = EpochMs(j.TimesOutAt);
    j.ActivatedAt = NowEpochMs();
    j.Activations.push_back({{"worker", worker}, {"request", requestIndex}, {"deadline", j.DeadlineEpochMs}});
    pending_.emplace(j.TimesOutAt, key);
    out.push_back(j);
  }
  return out;
}

void JobStore::Wait(Clock::duration d) {
  std::unique_lock lock(mu_);
  if (shutdown_) return;
  changed_.wait_for(lock, d);
}

errors::Status JobStore::Complete(int64_t key, const std::string& variables) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end() || it->second.State != "activated") return errors::Fail(NotFound(key, "complete"));
  if (!IsObjectText(variables)) {
    return errors::Fail(Refused(kInvalidArgument, "Expected variables to be a JSON object: " + variables));
  }
  it->second.State = "completed";
  it->second.Completion = {{"variables", variables}};
  it->second.CompletedAt = NowEpochMs();
  return errors::Ok();
}

errors::Status JobStore::Fail(int64_t key, int32_t retries, const std::string& message, int64_t retryBackOffMs,
                              const std::string& variables) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end() || it->second.State != "activated") return errors::Fail(NotFound(key, "fail"));
  if (!IsObjectText(variables)) {
    return errors::Fail(Refused(kInvalidArgument, "Expected variables to be a JSON object: " + variables));
  }
  Job& j = it->second;
  j.Failures.push_back({{"retries", retries}, {"errorMessage", message}, {"retryBackOff", retryBackOffMs}});
  j.Retries = retries;
  if (retries > 0) {
    j.State = "activatable";
    j.ActivatableAt = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(retryBackOffMs, 0));
    if (retryBackOffMs > 0) {
      pending_.emplace(j.ActivatableAt, key);
    } else {
      ready_[j.Type].insert(key);
    }
  } else {
    j.State = "incident";
  }
  changed_.notify_all();
  return errors::Ok();
}

errors::Status JobStore::ThrowError(int64_t key, const std::string& code, const std::string& message) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end() || it->second.State != "activated") return errors::Fail(NotFound(key, "throw an error for"));
  it->second.State = "error_thrown";
  it->second.ThrownErrors.push_back({{"errorCode", code}, {"errorMessage", message}});
  return errors::Ok();
}

errors::Status JobStore::UpdateRetries(int64_t key, int32_t retries) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end() || it->second.State == "completed" || it->second.State == "error_thrown") {
    return errors::Fail(NotFound(key, "update retries of"));
  }
  if (retries < 1) return errors::Fail(Refused(kInvalidArgument, "Expected retries to be greater than zero"));
  Job& j = it->second;
  j.Retries = retries;
  if (j.State == "incident") {
    j.State = "activatable";
    j.ActivatableAt = Clock::now();
    ready_[j.Type].insert(key);
    changed_.notify_all();
  }
  return errors::Ok();
}

json JobStore::Describe(const Job& j) const {
  return {{"key", j.Key},
          {"type", j.Type},
          {"state", j.State},
          {"retries", j.Retries},
          {"bpmnProcessId", j.BpmnProcessId},
          {"elementId", j.ElementId},
          {"customHeaders", j.CustomHeaders},
          {"variables", j.Variables},
          {"worker", j.Worker},
          {"activations", j.Activations},
          {"completion", j.Completion},
          {"activatedAt", j.ActivatedAt},
          {"completedAt", j.CompletedAt},
          {"failures", j.Failures},
          {"thrownErrors", j.ThrownErrors}};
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
  commandFaults_.clear();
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
