// The process-wide logger.
//
// Levels by number: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug,
// 6 trace; an entry is written when its level is at most the configured one.
// Starts at info, text format, standard error. Messages use fmt's "{}" syntax
// and are not formatted at all when the level filters them out (the level is
// tested before the message is built), so debug lines may print large values.
//
// Thread-safe: every entry is formatted into one complete line and handed to
// the output under one lock; the standard streams receive each line through a
// single write(2), so lines never interleave, not even between processes
// sharing the stream (within the pipe's atomic size). Logging never fails the
// caller: a failed write is reported on standard error and otherwise ignored.
//
// Panic and fatal are levels only: writing at them neither throws nor exits.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace svc::logger {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

void SetLevel(int level);
int GetLevel();
inline bool Enabled(Level l) { return static_cast<int>(l) <= GetLevel(); }

// Exactly "json" selects JSON; anything else the text format.
void SetFormatter(std::string_view format);

// Where entries go. The writer receives whole lines (newline included), one
// call per line, under the logger's lock.
using Writer = std::function<void(std::string_view line)>;
void SetOutput(Writer w);
void SetOutputStdout();
void SetOutputStderr();

// The version field written by WithContext.
void SetVersion(std::string v);

// Context values.
Context NewTagContext(const Context& ctx, std::string tag);
Context NewTraceIDContext(const Context& ctx, std::string id);
Context NewUserIDContext(const Context& ctx, std::string id);
Context NewStackContext(const Context& ctx, errors::Error err);
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
std::optional<errors::Error> FromStackContext(const Context& ctx);

using Fields = std::vector<std::pair<std::string, std::string>>;

// Writes one entry (fields in any order; output sorts them by key; a later
// field replaces an earlier one of the same key), with the fields of the
// thread's job, if any (JobScope). Does not test the level.
void Write(Level level, std::string_view msg, const Fields& fields);

// The job a thread is handling. While a JobScope lives, every line the
// thread writes carries the job's fields: jobKey, processInstanceKey,
// bpmnProcessId, elementId, jobType and retries (before the line's own
// fields, which may replace them). After EndJob, lines of that thread also
// carry outcome and durationMs (whole milliseconds since the scope began),
// so the line that ends a job says how it ended and how long it took.
// Scopes nest: the inner one is in force until it ends. Per thread; a scope
// must end on the thread that began it.
struct JobFields {
  int64_t Key = 0;
  int64_t ProcessInstanceKey = 0;
  std::string BpmnProcessId;
  std::string ElementId;
  std::string Type;
  int64_t Retries = 0;
};

class JobScope {
 public:
  struct State;
  // A copy of a thread's job (SaveJob), to go on with it on another thread.
  using Saved = std::shared_ptr<const State>;

  explicit JobScope(const JobFields& job);
  // Goes on with a saved job on this thread: the same fields, and
  // durationMs still counted from when the job's first scope began. An
  // empty Saved leaves the thread's job as it is.
  explicit JobScope(const Saved& saved);
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  std::unique_ptr<State> state_;
  State* outer_;  // the scope this one hides, restored when it ends
};

// The thread's job as it is now, for a JobScope on another thread; empty
// on a thread without a JobScope.
JobScope::Saved SaveJob();

// Marks the thread's job as ending with `outcome` ("completed", "failed");
// does nothing on a thread without a JobScope.
void EndJob(std::string_view outcome);

// Adds a field to the thread's job: every later line of the job carries
// it, the one that ends the job included (also on the thread a saved job
// goes on with, when added before SaveJob). Does nothing on a thread without
// a JobScope.
void AddJobField(std::string key, std::string value);

// An entry builder carrying a set of fields.
class Entry {
 public:
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}
  const Fields& fields() const { return fields_; }

  template <class... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::Trace, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::Warning, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warningf(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::Warning, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::Error, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::Fatal, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Panicf(fmt::format_string<A...> f, A&&... a) const {
    Log(Level::Panic, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Log(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(l)) Write(l, fmt::format(f, std::forward<A>(a)...), fields_);
  }

 private:
  Fields fields_;
};

// An entry carrying, in this order: "version" (always), "trace_id",
// "user_id", "tag" (each only when not empty) and "stack" (the stored
// error's Verbose() form, only when there is one).
Entry WithContext(const Context& ctx);

// Plain leveled entries without any field.
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Debug)) Write(Level::Debug, fmt::format(f, std::forward<A>(a)...), {});
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Error)) Write(Level::Error, fmt::format(f, std::forward<A>(a)...), {});
}

}  // namespace svc::logger
