/*
 * Turns a log call into one finished line and hands it to the chosen output. Process-wide settings
 * live in a single shared state, while the current job is tracked per thread. WithContext gathers
 * fields from a context into an Entry, whose level test comes before Write. Write then puts the
 * thread's job fields ahead of the line's own, formats without holding the output lock, and takes
 * that lock only to deliver the line.
 */
#include "service/logger/logger.h"

#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "service/base/posix.h"
#include "service/logger/internal/format.h"

namespace svc::logger {

namespace {

struct State {
  std::atomic<int> Level{static_cast<int>(logger::Level::Info)};
  std::atomic<bool> Json{false};
  std::mutex Mu;           // serialises output
  Writer Out;              // guarded by Mu; when set, replaces Fd
  int Fd = STDERR_FILENO;  // guarded by Mu; not owned: a standard stream
  std::mutex VersionMu;
  std::string Version;  // guarded by VersionMu
};

// Never destroyed: threads may still log while the process exits.
State& S() {
  static State* s = new State;
  return *s;
}

// Private context keys: their addresses are the keys.
const char kTraceIDKey = 0;
// Each key needs its own object: the values are equal, and only the distinct addresses keep the
// entries apart.
const char kUserIDKey = 0;
const char kTagKey = 0;
const char kStackKey = 0;

// Innermost scope's state on this thread, or null; not owned, since the JobScope holds it.
thread_local JobScope::State* tJob = nullptr;

// Runs with Mu held, so it goes straight to the descriptor; logging through Write here would lock
// Mu a second time.
void ReportWriteFailure(std::string_view why) {
  std::string msg = "Failed to write to log, ";
  msg.append(why);
  msg += '\n';
  // Nowhere left to report a failure of this write.
  (void)base::WriteAll(STDERR_FILENO, msg);
}

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so an absent
// value and one of another type both read as empty.
std::string TextValue(const Context& ctx, const char* key) {
  const std::any* v = ctx.Value(key);
  if (v == nullptr) return {};
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

}  // namespace

// Relaxed order is enough, as no other data is published through the level. A negative level
// silences every Enabled test.
void SetLevel(int level) { S().Level.store(level, std::memory_order_relaxed); }
int GetLevel() { return S().Level.load(std::memory_order_relaxed); }

void SetFormatter(std::string_view format) { S().Json.store(format == "json"); }

// An empty writer brings back the standard stream selected last.
void SetOutput(Writer w) {
  std::lock_guard lock(S().Mu);
  S().Out = std::move(w);
}

void SetOutputStdout() {
  std::lock_guard lock(S().Mu);
  // Write prefers Out to Fd, so the stream takes effect only once the writer is cleared.
  S().Out = nullptr;
  S().Fd = STDOUT_FILENO;
}

void SetOutputStderr() {
  std::lock_guard lock(S().Mu);
  S().Out = nullptr;
  S().Fd = STDERR_FILENO;
}

void SetVersion(std::string v) {
  std::lock_guard lock(S().VersionMu);
  S().Version = std::move(v);
}

Context NewTagContext(const Context& ctx, std::string tag) { return ctx.WithValue(&kTagKey, std::move(tag)); }
Context NewTraceIDContext(const Context& ctx, std::string id) { return ctx.WithValue(&kTraceIDKey, std::move(id)); }
Context NewUserIDContext(const Context& ctx, std::string id) { return ctx.WithValue(&kUserIDKey, std::move(id)); }
Context NewStackContext(const Context& ctx, errors::Error err) { return ctx.WithValue(&kStackKey, std::move(err)); }

std::string FromTraceIDContext(const Context& ctx) { return TextValue(ctx, &kTraceIDKey); }
std::string FromUserIDContext(const Context& ctx) { return TextValue(ctx, &kUserIDKey); }
std::string FromTagContext(const Context& ctx) { return TextValue(ctx, &kTagKey); }

std::optional<errors::Error> FromStackContext(const Context& ctx) {
  const std::any* v = ctx.Value(&kStackKey);
  if (v == nullptr) return std::nullopt;
  if (const auto* e = std::any_cast<errors::Error>(v)) return *e;
  return std::nullopt;
}

Entry WithContext(const Context& ctx) {
  Fields f;
  {
    // Copies the version into the entry, so a later SetVersion does not change entries already
    // built.
    std::lock_guard lock(S().VersionMu);
    f.emplace_back("version", S().Version);
  }
  if (auto id = FromTraceIDContext(ctx); !id.empty()) f.emplace_back("trace_id", std::move(id));
  if (auto id = FromUserIDContext(ctx); !id.empty()) f.emplace_back("user_id", std::move(id));
  if (auto tag = FromTagContext(ctx); !tag.empty()) f.emplace_back("tag", std::move(tag));
  if (auto err = FromStackContext(ctx)) f.emplace_back("stack", err->Verbose());
  return Entry(std::move(f));
}

struct JobScope::State {
  Fields Job;
  std::chrono::steady_clock::time_point Began;
  std::string Outcome;  // empty until EndJob
};

// outer_ takes the enclosing job before the body replaces tJob.
JobScope::JobScope(const JobFields& job) : state_(std::make_unique<State>()), outer_(tJob) {
  state_->Job = {{"jobKey", std::to_string(job.Key)},
                 {"processInstanceKey", std::to_string(job.ProcessInstanceKey)},
                 {"bpmnProcessId", job.BpmnProcessId},
                 {"elementId", job.ElementId},
                 {"jobType", job.Type},
                 {"retries", std::to_string(job.Retries)}};
  state_->Began = std::chrono::steady_clock::now();
  tJob = state_.get();
}

JobScope::JobScope(const Saved& saved) : outer_(tJob) {
  if (!saved) return;
  // A private copy, so EndJob and AddJobField here leave the snapshot and other threads untouched.
  // Began is copied too, which keeps the duration running from the first scope.
  state_ = std::make_unique<State>(*saved);
  tJob = state_.get();
}

// Runs before state_ is freed, so tJob never points at a dead state. Nested scopes must end in
// reverse order.
JobScope::~JobScope() { tJob = outer_; }

JobScope::Saved SaveJob() {
  if (tJob == nullptr) return nullptr;
  return std::make_shared<const JobScope::State>(*tJob);
}

void EndJob(std::string_view outcome) {
  // A second call replaces the outcome; an empty one makes the job count as still running.
  if (tJob != nullptr) tJob->Outcome = outcome;
}

void AddJobField(std::string key, std::string value) {
  // Appended, not merged: adding "retries" again leaves two pairs, and the later one wins when the
  // fields are sorted.
  if (tJob != nullptr) tJob->Job.emplace_back(std::move(key), std::move(value));
}

void Write(Level level, std::string_view msg, const Fields& fields) {
  Fields withJob;
  const Fields* all = &fields;
  if (const JobScope::State* job = tJob) {
    withJob = job->Job;
    withJob.reserve(withJob.size() + 2 + fields.size());
    if (!job->Outcome.empty()) {
      // Measured anew for each line after EndJob, on the steady clock so wall-clock changes don't
      // matter. The cast drops fractions: 1999.9 ms is written as "1999".
      const auto took = std::chrono::steady_clock::now() - job->Began;
      withJob.emplace_back("outcome", job->Outcome);
      withJob.emplace_back("durationMs",
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
    withJob.insert(withJob.end(), fields.begin(), fields.end());
    all = &withJob;
  }
  // Record only borrows msg and the fields, so withJob must outlive the formatting below.
  Record r{std::chrono::system_clock::now(), level, msg, all};
  std::string line = S().Json.load() ? FormatJSON(r) : FormatText(r);
  std::lock_guard lock(S().Mu);
  // The writer runs under Mu, which is not recursive, so it must not log or change the output
  // itself.
  if (S().Out) {
    try {
      S().Out(line);
    } catch (const std::exception& e) {
      ReportWriteFailure(e.what());
    } catch (...) {
      ReportWriteFailure("unknown error");
    }
    // A line whose writer threw is dropped, not sent to Fd as well.
    return;
  }
  // One write(2) for the whole line whenever the kernel takes it in one go,
  // which keeps lines whole even between processes sharing the stream.
  if (int err = base::WriteAll(S().Fd, line); err != 0) ReportWriteFailure(base::ErrnoText(err));
}

}  // namespace svc::logger
