/*
 * Decides whether a failed batch of commands may be sent again and paces the attempts.
 * TransientReply judges a server's error reply, MayRepeat a failed exchange, and Backoff sleeps
 * between tries until its budget or the context ends.
 */
#include "service/redisdb/internal/retry.h"

#include <array>
#include <string_view>
#include <thread>

namespace svc::redisdb {

namespace {

using Clock = Context::Clock;

bool EqualsUpper(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// A command listed here may be sent twice, so only those that change nothing belong; an unlisted
// name counts as a write.
constexpr std::array<std::string_view, 31> kReadOnly = {
    "GET",      "MGET",      "GETRANGE", "STRLEN", "HGET",   "HMGET", "HGETALL", "HEXISTS", "HKEYS", "HVALS",  "HLEN",
    "HSTRLEN",  "EXISTS",    "TTL",      "PTTL",   "TYPE",   "PING",  "ECHO",    "LRANGE",  "LLEN",  "LINDEX", "SCARD",
    "SMEMBERS", "SISMEMBER", "ZCARD",    "ZSCORE", "ZRANGE", "ZRANK", "DBSIZE",  "SCAN",    "HSCAN"};

}  // namespace

// The word must end at a space or the end of the text: "LOADING x" matches, "LOADINGX" does not.
bool TransientReply(const RawReply& r) {
  if (r.Type != RawReply::Kind::Error) return false;
  std::string_view s = r.Str;
  for (std::string_view word : {"CLUSTERDOWN", "TRYAGAIN", "MASTERDOWN", "LOADING"}) {
    if (s.starts_with(word) && (s.size() == word.size() || s[word.size()] == ' ')) return true;
  }
  return false;
}

bool ReadOnly(const Command& cmd) {
  if (cmd.empty()) return false;
  for (std::string_view name : kReadOnly) {
    if (EqualsUpper(cmd[0], name)) return true;
  }
  return false;
}

// After kMaybeRan a single write forbids the repeat: GET with SET is refused, MULTI, GET, EXEC is
// allowed.
bool MayRepeat(Failure how, const std::vector<Command>& cmds) {
  switch (how) {
    case Failure::kNotSent:
      return true;
    case Failure::kMaybeRan:
      // MULTI and EXEC only frame the commands: a transaction of reads reads.
      return std::all_of(cmds.begin(), cmds.end(), [](const Command& c) {
        return ReadOnly(c) || (!c.empty() && (EqualsUpper(c[0], "MULTI") || EqualsUpper(c[0], "EXEC")));
      });
    case Failure::kFinal:
      break;
  }
  return false;
}

Backoff::Backoff(const Context& ctx, std::chrono::milliseconds budget)
    : ctx_(ctx), until_(budget.count() > 0 ? Clock::now() + budget : Clock::time_point::min()) {}

// False means give up. With 30 ms of budget left and a 100 ms step it sleeps 30 ms and returns
// true; the next call returns false. A wait that would reach the context's deadline is refused
// without sleeping.
bool Backoff::Wait() {
  auto now = Clock::now();
  if (now >= until_ || ctx_.Cancelled()) return false;
  // The last wait is cut short so that one attempt still falls within the
  // budget.
  auto wake = std::min<Clock::time_point>(now + next_, until_);
  if (auto deadline = ctx_.Deadline(); deadline && wake >= *deadline) return false;
  next_ = std::min(next_ * 2, kMaxBackoff);
  // Short slices: a cancelled context has no way to wake us.
  for (; now < wake; now = Clock::now()) {
    if (ctx_.Cancelled()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(wake - now, std::chrono::milliseconds(50)));
  }
  return true;
}

}  // namespace svc::redisdb
