#include "service/logger/logger.h"

#include <unistd.h>

#include <any>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "service/logger/format.h"

namespace svc::logger {

namespace {

struct State {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::atomic<bool> json{false};
  std::mutex mu;   // serialises output and guards out/fd
  Writer out;      // when set, replaces fd
  int fd = STDERR_FILENO;
  std::mutex version_mu;
  std::string version;
};

// Never destroyed: threads may still log while the process exits.
State& S() {
  static State* s = new State;
  return *s;
}

// Private context keys: their addresses are the keys.
const char kTraceIDKey = 0;
const char kUserIDKey = 0;
const char kTagKey = 0;
const char kStackKey = 0;

// One write(2) for the whole line whenever the kernel takes it in one go,
// which keeps lines whole even between processes sharing the stream.
bool WriteAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ReportWriteFailure(std::string_view why) {
  std::string msg = "Failed to write to log, ";
  msg.append(why);
  msg += '\n';
  int ignored = 0;
  WriteAll(STDERR_FILENO, msg, ignored);
}

std::string TextValue(const Context& ctx, const char* key) {
  const std::any* v = ctx.Value(key);
  if (v == nullptr) return {};
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

}  // namespace

void SetLevel(int level) { S().level.store(level, std::memory_order_relaxed); }
int GetLevel() { return S().level.load(std::memory_order_relaxed); }

void SetFormatter(std::string_view format) { S().json.store(format == "json"); }

void SetOutput(Writer w) {
  std::lock_guard lock(S().mu);
  S().out = std::move(w);
}

void SetOutputStdout() {
  std::lock_guard lock(S().mu);
  S().out = nullptr;
  S().fd = STDOUT_FILENO;
}

void SetOutputStderr() {
  std::lock_guard lock(S().mu);
  S().out = nullptr;
  S().fd = STDERR_FILENO;
}

void SetVersion(std::string v) {
  std::lock_guard lock(S().version_mu);
  S().version = std::move(v);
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
    std::lock_guard lock(S().version_mu);
    f.emplace_back("version", S().version);
  }
  if (auto id = FromTraceIDContext(ctx); !id.empty()) f.emplace_back("trace_id", std::move(id));
  if (auto id = FromUserIDContext(ctx); !id.empty()) f.emplace_back("user_id", std::move(id));
  if (auto tag = FromTagContext(ctx); !tag.empty()) f.emplace_back("tag", std::move(tag));
  if (auto err = FromStackContext(ctx)) f.emplace_back("stack", err->Verbose());
  return Entry(std::move(f));
}

void Write(Level level, std::string_view msg, const Fields& fields) {
  Record r{std::chrono::system_clock::now(), level, msg, &fields};
  std::string line = S().json.load() ? FormatJSON(r) : FormatText(r);
  std::lock_guard lock(S().mu);
  if (S().out) {
    try {
      S().out(line);
    } catch (const std::exception& e) {
      ReportWriteFailure(e.what());
    } catch (...) {
      ReportWriteFailure("unknown error");
    }
    return;
  }
  int err = 0;
  if (!WriteAll(S().fd, line, err)) ReportWriteFailure(std::strerror(err));
}

}  // namespace svc::logger
