/*
 * Keeps jobs in memory and hands them to polling calls or open streams, with all state behind one
 * mutex. A new, failed or timed-out job goes through OfferLocked, which gives it to an idle
 * stream, queues it in the backlog of busy ones, or leaves it in the ready set for Activate. Each
 * activation also files its deadline in pending_, from which PromoteDueLocked offers the job again
 * once it is due. Methods ending in Locked expect the caller to hold mu_. changed_ wakes the
 * callers blocked in NextPush and Wait, which must then look at the state again.
 */
#include "job_store.h"

#include <algorithm>

namespace testgw {

namespace errors = svc::errors;

namespace {

constexpr int kNotFound = 5;         // grpc::StatusCode::NOT_FOUND
constexpr int kInvalidArgument = 3;  // grpc::StatusCode::INVALID_ARGUMENT

// A JSON field given as an object (kept as its compact text) or as raw text
// (kept unchanged, even when it is not valid JSON: tests feed malformed
// fields on purpose).
errors::Status TextOrObject(const json& order, const char* name, std::string& out) {
  // A missing field leaves out untouched. Enqueue relies on this, as it fills the same target from
  // a plain and a base64 field in turn.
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

// Raw bytes given as standard base64 (with padding): the control port's
// JSON cannot carry text that is not UTF-8.
errors::Status Base64Field(const json& order, const char* name, std::string& out) {
  if (!order.contains(name)) return errors::Ok();
  const json& v = order[name];
  const std::string bad = std::string(name) + " must be base64";
  if (!v.is_string()) return errors::Fail(bad);
  const std::string& in = v.get_ref<const std::string&>();
  // Empty text passes this check, skips the loop and decodes to no bytes.
  if (in.size() % 4 != 0) return errors::Fail(bad);
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string bytes;
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    // Padding counts only in the last group; an earlier "=" is no digit and fails below.
    const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=') : 0;
    // A single "=" has to be the fourth character: "AB=C" also counts one, but in third place.
    if (pad == 1 && in[i + 2] == '=') return errors::Fail(bad);  // "x=y=" and the like
    uint32_t group = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int d = digit(in[i + k]);
      if (d < 0) return errors::Fail(bad);
      // Four digits of six bits fill 24 bits from the top. "TWFu" is 19, 22, 5, 46, which makes
      // 0x4D616E and so the bytes "Man"; "TQ==" fills only the top twelve bits and yields the
      // single byte "M".
      group |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    bytes.push_back(static_cast<char>(group >> 16));
    if (pad < 2) bytes.push_back(static_cast<char>((group >> 8) & 0xff));
    if (pad < 1) bytes.push_back(static_cast<char>(group & 0xff));
  }
  // Assigned only after the whole text decoded, so a bad field never leaves half a value behind.
  out = std::move(bytes);
  return errors::Ok();
}

// Empty text passes as "no variables given". Parsing runs without exceptions, so malformed text
// comes back as a discarded value and gives false.
bool IsObjectText(const std::string& text) {
  if (text.empty()) return true;
  json v = json::parse(text, nullptr, false);
  return !v.is_discarded() && v.is_object();
}

// Carries a Clock time over to the system clock by its distance from now: a point 30 s ahead
// becomes the current epoch time plus 30000 ms.
int64_t EpochMs(Clock::time_point t) {
  auto fromNow = t - Clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (std::chrono::system_clock::now() + fromNow).time_since_epoch())
      .count();
}

double NowEpochMs() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Dividing microseconds as a double keeps the fraction: 1500 us becomes 1.5 ms.
  return static_cast<double>(us.count()) / 1000.0;
}

errors::Error Refused(int code, std::string message) { return errors::Error(std::move(message)).WithCode(code); }

// Also the answer for a job that exists but is in the wrong state, so callers cannot tell the two
// apart.
errors::Error NotFound(int64_t key, const char* what) {
  return Refused(kNotFound, "Expected to " + std::string(what) + " job with key '" + std::to_string(key) +
                                "', but no such job was found or it is not activated");
}

}  // namespace

// Reads and checks the whole order before taking the lock, so a rejected one uses up no key and
// leaves the store as it was.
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
    // value() throws when a field is present with an unsuitable type, such as text for retries; a
    // missing field just takes its default.
    return errors::Fail(e.what());
  }
  if (j.Type.empty()) return errors::Fail("type is required");
  if (auto s = TextOrObject(order, "customHeaders", j.CustomHeaders); !s) return errors::Fail(s.error());
  if (auto s = TextOrObject(order, "variables", j.Variables); !s) return errors::Fail(s.error());
  // Runs after the plain fields, so the base64 form wins when an order has both.
  if (auto s = Base64Field(order, "customHeadersBase64", j.CustomHeaders); !s) return errors::Fail(s.error());
  if (auto s = Base64Field(order, "variablesBase64", j.Variables); !s) return errors::Fail(s.error());
  std::lock_guard lock(mu_);
  j.Key = nextKey_++;
  // The related keys derive from this one: job 7 gets process instance 1000007 and element
  // instance 2000007.
  j.ProcessInstanceKey = j.Key + 1000000;
  j.ElementInstanceKey = j.Key + 2000000;
  j.ProcessDefinitionKey = 2251799813600000;
  int64_t key = j.Key;
  auto now = Clock::now();
  j.ActivatableAt = now;
  // OfferLocked must get the stored job, not j, because it may activate the job and change its
  // fields in place.
  OfferLocked(jobs_.emplace(key, std::move(j)).first->second, now);
  changed_.notify_all();
  return key;
}

void JobStore::AddActivationFaults(const ActivationFault& fault, int count) {
  std::lock_guard lock(mu_);
  // Stores one copy per use; TakeActivationFault removes one each time it matches.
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

std::optional<ActivationFault> JobStore::TakeActivationFault(const std::string& type) {
  std::lock_guard lock(mu_);
  // Takes the oldest fault that fits; one with an empty type fits every request.
  auto it = std::find_if(faults_.begin(), faults_.end(),
                         [&](const ActivationFault& f) { return f.Type.empty() || f.Type == type; });
  if (it == faults_.end()) return std::nullopt;
  ActivationFault f = std::move(*it);
  faults_.erase(it);
  return f;
}

size_t JobStore::RecordActivation(json request) {
  std::lock_guard lock(mu_);
  activations_.push_back(std::move(request));
  // The index is the entry's position in the array that Activations() returns, valid until Reset
  // empties it.
  return activations_.size() - 1;
}

Clock::time_point JobStore::ActivatableSinceLocked(const Job& j) const {
  // For an activated job the moment that counts is its deadline, when it becomes free for someone
  // else.
  return j.State == "activated" ? j.TimesOutAt : j.ActivatableAt;
}

// A job past its deadline counts as activatable while its state still reads "activated"; nothing
// rewrites the state until the job is handed out again.
bool JobStore::ActivatableLocked(const Job& j, Clock::time_point now) const {
  if (j.State == "activatable") return now >= j.ActivatableAt;
  return j.State == "activated" && now >= j.TimesOutAt;
}

void JobStore::PromoteDueLocked(Clock::time_point now) {
  while (!pending_.empty() && pending_.begin()->first <= now) {
    int64_t key = pending_.begin()->second;
    pending_.erase(pending_.begin());
    auto it = jobs_.find(key);
    // Entries are not withdrawn when a job moves on, so each is checked when due. A job completed
    // after 3 s of a 10 s timeout still has its entry come up at 10 s, and is skipped here.
    if (it != jobs_.end() && ActivatableLocked(it->second, now)) OfferLocked(it->second, now);
  }
}

bool JobStore::MayTakeLocked(const Stream& s, const Job& j) const {
  // A stream gets only jobs that became activatable after it opened. A job waiting since before
  // that is left to polling or to an older stream.
  return s.Open && !s.Fault && s.Type == j.Type && s.OpenedAt <= ActivatableSinceLocked(j);
}

// Finds the job's next place among three: the ready set when no stream may take it, the backlog
// when all that may are still busy writing, or else an idle stream.
void JobStore::OfferLocked(Job& j, Clock::time_point now) {
  std::vector<int64_t> free;
  bool anyOpen = false;
  for (const auto& [id, s] : streams_) {
    if (!MayTakeLocked(s, j)) continue;
    anyOpen = true;
    if (!s.Unwritten) free.push_back(id);
  }
  if (!anyOpen) {
    ready_[j.Type].insert(j.Key);
    changed_.notify_all();
    return;
  }
  if (free.empty()) {
    backlog_[j.Type].push_back(j.Key);
    return;
  }
  // Streams of a type take turns, by the first idle id above the one served last. With 1, 4 and 6
  // idle, 4 is followed by 6, and after 6 the search finds none and wraps to 1. The initial -1
  // lies below any id.
  int64_t last = lastServed_.try_emplace(j.Type, -1).first->second;
  auto next = std::find_if(free.begin(), free.end(), [&](int64_t id) { return id > last; });
  AssignLocked(j, next == free.end() ? free.front() : *next, now);
}

void JobStore::AssignLocked(Job& j, int64_t stream, Clock::time_point now) {
  Stream& s = streams_.at(stream);
  ready_[j.Type].erase(j.Key);
  ActivateLocked(j, s.Worker, s.TimeoutMs, {{"worker", s.Worker}, {"stream", stream}}, now);
  // Marks the stream as busy. It gets no further job until Pushed confirms the write, or until
  // CloseStream or Reset clears the mark.
  s.Unwritten = j.Key;
  lastServed_[j.Type] = stream;
  changed_.notify_all();
}

// Gives the stream the first backlog job it may take, dropping on the way those that are gone or
// no longer activatable. The stream must hold no unwritten job, since AssignLocked would overwrite
// it.
void JobStore::TakeBacklogLocked(int64_t stream, Clock::time_point now) {
  Stream& s = streams_.at(stream);
  auto& backlog = backlog_[s.Type];
  for (auto it = backlog.begin(); it != backlog.end();) {
    auto job = jobs_.find(*it);
    if (job == jobs_.end() || !ActivatableLocked(job->second, now)) {
      it = backlog.erase(it);
      continue;
    }
    // Older than this stream: it waits for an older one.
    if (!MayTakeLocked(s, job->second)) {
      ++it;
      continue;
    }
    // Only the queue entry goes; job points into jobs_ and stays valid for the next line.
    backlog.erase(it);
    AssignLocked(job->second, stream, now);
    return;
  }
}

void JobStore::ActivateLocked(Job& j, const std::string& worker, int64_t timeoutMs, json activation,
                              Clock::time_point now) {
  j.State = "activated";
  j.Worker = worker;
  j.TimesOutAt = now + std::chrono::milliseconds(timeoutMs);
  j.DeadlineEpochMs = EpochMs(j.TimesOutAt);
  j.ActivatedAt = NowEpochMs();
  activation["deadline"] = j.DeadlineEpochMs;
  j.Activations.push_back(std::move(activation));
  // This entry brings the job back if nobody finishes it before the deadline.
  pending_.emplace(j.TimesOutAt, j.Key);
}

std::vector<Job> JobStore::Activate(const std::string& type, const std::string& worker, int64_t timeoutMs, int32_t max,
                                    size_t requestIndex) {
  std::lock_guard lock(mu_);
  std::vector<Job> out;
  auto now = Clock::now();
  // Must come before the ready set is read, so that jobs whose timeout or back-off has just run
  // out are part of this answer.
  PromoteDueLocked(now);
  auto& ready = ready_[type];
  while (!ready.empty() && static_cast<int32_t>(out.size()) < max) {
    int64_t key = *ready.begin();
    ready.erase(ready.begin());
    auto it = jobs_.find(key);
    // A key can outlast its job's readiness, so stale ones are dropped without counting towards
    // max.
    if (it == jobs_.end() || !ActivatableLocked(it->second, now)) continue;
    ActivateLocked(it->second, worker, timeoutMs, {{"worker", worker}, {"request", requestIndex}}, now);
    // A copy, which the caller can use after the lock is released.
    out.push_back(it->second);
  }
  return out;
}

int64_t JobStore::OpenStream(json record, const std::string& type, const std::string& worker, int64_t timeoutMs) {
  std::lock_guard lock(mu_);
  int64_t id = nextStream_++;
  Stream s;
  s.Type = type;
  s.Worker = worker;
  s.TimeoutMs = timeoutMs;
  // MayTakeLocked compares against this time, so jobs already waiting are not pushed to the new
  // stream.
  s.OpenedAt = Clock::now();
  s.Record = std::move(record);
  streams_.emplace(id, std::move(s));
  return id;
}

// Waits at most d for something to send. The result holds a job, or a fault that ends the stream,
// or neither, in which case the caller asks again. A job stays with the stream until Pushed, so a
// repeated call returns the same one.
StreamStep JobStore::NextPush(int64_t stream, Clock::duration d) {
  std::unique_lock lock(mu_);
  auto step = [&]() -> std::optional<StreamStep> {
    auto it = streams_.find(stream);
    if (it == streams_.end() || !it->second.Open) return StreamStep{std::nullopt, StreamFault{1, "stream closed"}};
    const Stream& s = it->second;
    // Checked before the held job, so a broken stream reports its fault even with a job still
    // unwritten.
    if (s.Fault) return StreamStep{std::nullopt, s.Fault};
    if (s.Unwritten) return StreamStep{jobs_.at(*s.Unwritten), std::nullopt};
    return std::nullopt;
  };
  auto now = Clock::now();
  PromoteDueLocked(now);
  if (auto it = streams_.find(stream); it != streams_.end() && it->second.Open && !it->second.Unwritten) {
    TakeBacklogLocked(stream, now);
  }
  if (auto next = step()) return *next;
  // Comes after step(), so a job or fault already there is delivered before the stop notice.
  if (shutdown_) return StreamStep{std::nullopt, StreamFault{14, "test-gateway is stopping"}};
  changed_.wait_for(lock, d);
  // changed_ is shared by all streams and types, so a wake-up may concern another one; the result
  // is then empty before d has passed.
  return step().value_or(StreamStep{});
}

void JobStore::Pushed(int64_t stream) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  it->second.Unwritten.reset();
  // Refills the stream at once, so a backlog drains one job per confirmed write.
  if (it->second.Open && !it->second.Fault) TakeBacklogLocked(stream, Clock::now());
}

void JobStore::CloseStream(int64_t stream) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  // Must be cleared before anything is offered again, or OfferLocked could hand the job straight
  // back to this stream.
  s.Open = false;
  auto now = Clock::now();
  if (s.Unwritten) {
    auto job = jobs_.find(*s.Unwritten);
    s.Unwritten.reset();
    // Unless it timed out meanwhile and went elsewhere.
    if (job != jobs_.end() && job->second.State == "activated" &&
        job->second.Activations.back().value("stream", int64_t{-1}) == stream) {
      Job& j = job->second;
      j.State = "activatable";
      j.ActivatableAt = now;
      OfferLocked(j, now);
    }
  }
  // The jobs that only streams like this one could take go to polling.
  auto& backlog = backlog_[s.Type];
  for (auto k = backlog.begin(); k != backlog.end();) {
    auto job = jobs_.find(*k);
    bool anyOpen = job != jobs_.end() && std::any_of(streams_.begin(), streams_.end(), [&](const auto& other) {
                     return MayTakeLocked(other.second, job->second);
                   });
    if (anyOpen) {
      ++k;
      continue;
    }
    if (job != jobs_.end() && ActivatableLocked(job->second, now)) ready_[s.Type].insert(*k);
    k = backlog.erase(k);
  }
  changed_.notify_all();
}

void JobStore::BreakStreams(const std::string& type, const StreamFault& fault) {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : streams_) {
    // The first fault set on a stream stays. From then on MayTakeLocked refuses it new jobs.
    if (s.Open && !s.Fault && (type.empty() || s.Type == type)) s.Fault = fault;
  }
  changed_.notify_all();
}

void JobStore::Wait(Clock::duration d) {
  std::unique_lock lock(mu_);
  // Without this a call made after Shutdown would miss its notification and sleep for the full
  // time.
  if (shutdown_) return;
  changed_.wait_for(lock, d);
}

errors::Status JobStore::Complete(int64_t key, const std::string& variables) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  // Only the state counts, not the deadline: a job that timed out can still be completed until it
  // is handed out again and finished by another.
  if (it == jobs_.end() || it->second.State != "activated") return errors::Fail(NotFound(key, "complete"));
  // Rejected variables leave the job activated, so the worker may send the command again.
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
  // The worker sends the remaining count; the store does not subtract anything itself.
  j.Retries = retries;
  if (retries > 0) {
    j.State = "activatable";
    // A negative back-off counts as none. With 500 the job waits in pending_ and is offered by the
    // first Activate or NextPush call after 500 ms.
    j.ActivatableAt = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(retryBackOffMs, 0));
    if (retryBackOffMs > 0) {
      pending_.emplace(j.ActivatableAt, key);
    } else {
      OfferLocked(j, j.ActivatableAt);
    }
  } else {
    // Nothing hands the job out in this state; UpdateRetries is the way back.
    j.State = "incident";
  }
  changed_.notify_all();
  return errors::Ok();
}

errors::Status JobStore::ThrowError(int64_t key, const std::string& code, const std::string& message) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end() || it->second.State != "activated") return errors::Fail(NotFound(key, "throw an error for"));
  // A final state: even UpdateRetries refuses the job from here on.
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
  // A job in another state only gets the new count; it already has its place or its holder, so
  // offering it again is for incidents alone.
  if (j.State == "incident") {
    j.State = "activatable";
    j.ActivatableAt = Clock::now();
    OfferLocked(j, j.ActivatableAt);
    changed_.notify_all();
  }
  return errors::Ok();
}

// Needs mu_ held although its name does not say so. Headers and variables go out as the stored
// text, not as parsed JSON.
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

json JobStore::Streams() {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& [id, s] : streams_) {
    // Works on a copy, so id and open do not end up in the stored record. Closed streams stay
    // listed until Reset.
    json r = s.Record;
    r["id"] = id;
    r["open"] = s.Open;
    out.push_back(std::move(r));
  }
  return out;
}

// Key and stream counters go on from where they were, so a late command for a job from before the
// reset gets "not found" instead of hitting a new job.
void JobStore::Reset() {
  std::lock_guard lock(mu_);
  jobs_.clear();
  ready_.clear();
  pending_.clear();
  faults_.clear();
  commandFaults_.clear();
  activations_ = json::array();
  backlog_.clear();
  lastServed_.clear();
  // Open streams are live calls: they stay, without the job they held.
  for (auto it = streams_.begin(); it != streams_.end();) {
    it->second.Unwritten.reset();
    it = it->second.Open ? std::next(it) : streams_.erase(it);
  }
  changed_.notify_all();
}

void JobStore::Shutdown() {
  std::lock_guard lock(mu_);
  // Set before the wake-up and under the lock, so a woken caller sees it on its next call.
  shutdown_ = true;
  changed_.notify_all();
}

bool JobStore::ShuttingDown() {
  std::lock_guard lock(mu_);
  return shutdown_;
}

}  // namespace testgw
