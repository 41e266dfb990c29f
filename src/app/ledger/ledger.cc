#include "app/ledger/ledger.h"

#include <fmt/format.h>
#include <time.h>

#include <optional>
#include <utility>
#include <vector>

#include "service/base/json_quote.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace app::ledger {

namespace {

using svc::redisdb::RawReply;

constexpr std::string_view kSending = "sending";
constexpr std::string_view kDone = "done";
constexpr std::string_view kFailed = "failed";

struct Entry {
  std::string State;
  std::string Worker;
  std::string At;
};

std::string NowText() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&secs, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
}

std::string EntryText(std::string_view state, std::string_view worker, std::string_view at) {
  std::string out = "{\"state\":";
  svc::base::AppendJsonQuoted(out, state);
  out += ",\"worker\":";
  svc::base::AppendJsonQuoted(out, worker);
  out += ",\"at\":";
  svc::base::AppendJsonQuoted(out, at);
  out += '}';
  return out;
}

// An entry that is not the object we write reads as nothing: the caller
// treats it as "sending", the state that promises least.
std::optional<Entry> ParseEntry(std::string_view text) {
  auto v = svc::json::Unmarshal(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto text_of = [&](const char* name) -> std::string {
    auto it = v->find(name);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return Entry{text_of("state"), text_of("worker"), text_of("at")};
}

svc::errors::Status ReplyError(const RawReply& r) {
  if (r.Type == RawReply::Kind::Error) return svc::errors::Fail(r.Str);
  return svc::errors::Ok();
}

void Report(Outcome o) { svc::observe::Get().LedgerDecided(o); }

const svc::logger::Entry& Log() {
  static const svc::logger::Entry plain{svc::logger::Fields{}};
  return plain;
}

}  // namespace

svc::errors::Status Validate(const Options& o) {
  std::string problems;
  auto add = [&problems](std::string text) {
    if (!problems.empty()) problems += "; ";
    problems += text;
  };
  if (o.KeyPrefix.empty()) add("Ledger.KeyPrefix \"\" is empty");
  if (o.TTL.count() < 1) add(fmt::format("Ledger.TTL {} is below 1", o.TTL.count()));
  if (o.Timeout.count() < 1) add(fmt::format("Ledger.Timeout {} is below 1", o.Timeout.count()));
  if (!problems.empty()) return svc::errors::Fail(std::move(problems));
  return svc::errors::Ok();
}

Ledger::Ledger(std::shared_ptr<svc::redisdb::Client> redis, Options opts)
    : redis_(std::move(redis)), opts_(std::move(opts)) {}

std::string Ledger::Key(int64_t jobKey) const { return opts_.KeyPrefix + std::to_string(jobKey); }

Decision Ledger::Begin(int64_t jobKey) const {
  const std::string key = Key(jobKey);
  Decision d;
  d.at = NowText();
  const std::string sending = EntryText(kSending, opts_.Worker, d.at);
  const std::string ttl = std::to_string(opts_.TTL.count());

  auto redisFailed = [&](const std::string& why) {
    d.outcome = Outcome::kRedisError;
    Report(d.outcome);
    if (opts_.OnRedisError == Options::RedisError::kFail) {
      d.action = Decision::Action::kFail;
      d.message = fmt::format("command ledger unavailable for job {}: {}", jobKey, why);
      return d;
    }
    Log().Warnf("command ledger unavailable for job {}: {}; sending the command without it", jobKey, why);
    d.action = Decision::Action::kSend;
    return d;
  };

  // The read and the conditional write in one round trip: the GET after a
  // SET NX that lost sees the entry that won.
  std::optional<Entry> found;
  bool present = false;
  {
    auto pipe = redis_->Pipeline();
    pipe->Do({"SET", key, sending, "NX", "EX", ttl});
    pipe->Do({"GET", key});
    auto replies = pipe->Exec(svc::Context::Background().WithTimeout(opts_.Timeout));
    if (!replies) return redisFailed(replies.error().Text());
    if (replies->size() != 2) return redisFailed("unexpected reply to SET NX and GET");
    if (auto st = ReplyError((*replies)[0]); !st) return redisFailed(st.error().Text());
    if (auto st = ReplyError((*replies)[1]); !st) return redisFailed(st.error().Text());
    if ((*replies)[0].Type == RawReply::Kind::Status) {
      d.outcome = Outcome::kSent;
      Report(d.outcome);
      return d;
    }
    present = (*replies)[1].Type == RawReply::Kind::String;
    if (present) found = ParseEntry((*replies)[1].Str);
  }

  const std::string state = found ? found->State : std::string();
  if (state == kDone) {
    d.action = Decision::Action::kComplete;
    d.outcome = Outcome::kSkippedDone;
    Report(d.outcome);
    Log().Infof("job {}: its command went out at {} (worker {}) and was accepted; completing without sending it again",
                jobKey, found->At, found->Worker);
    return d;
  }

  auto rewrite = [&]() -> svc::errors::Status {
    auto set = redis_->Set(svc::Context::Background().WithTimeout(opts_.Timeout), key, sending,
                           std::chrono::duration_cast<svc::redisdb::Client::Duration>(opts_.TTL));
    if (!set) return svc::errors::Fail(set.error());
    return svc::errors::Ok();
  };

  if (state == kFailed) {
    if (auto st = rewrite(); !st) return redisFailed(st.error().Text());
    d.outcome = Outcome::kSent;
    Report(d.outcome);
    return d;
  }

  // "sending", an entry we cannot read, or one that went away between the
  // two commands: the device may or may not have the command.
  const std::string worker = found && !found->Worker.empty() ? found->Worker : "unknown";
  const std::string at = found && !found->At.empty() ? found->At : "unknown";
  if (opts_.OnUnknown == Options::Unknown::kFail) {
    d.action = Decision::Action::kFail;
    d.outcome = Outcome::kFailedUnknown;
    d.noRetries = true;
    d.message = fmt::format(
        "job {}: an earlier attempt by worker {} began sending its command at {} and did not record the driver's "
        "answer; the device may or may not have it, so it is not sent again: decide and resolve the incident",
        jobKey, worker, at);
    Report(d.outcome);
    return d;
  }
  if (auto st = rewrite(); !st) return redisFailed(st.error().Text());
  d.outcome = Outcome::kResentUnknown;
  Report(d.outcome);
  Log().Warnf(
      "job {}: an earlier attempt by worker {} began sending its command at {} and did not record the driver's "
      "answer; sending it again, the device may get it twice",
      jobKey, worker, at);
  return d;
}

void Ledger::Finish(int64_t jobKey, const Decision& begun, Answer answer) const {
  if (answer == Answer::kNone) return;
  const std::string_view state = answer == Answer::kAccepted ? kDone : kFailed;
  auto set = redis_->Set(svc::Context::Background().WithTimeout(opts_.Timeout), Key(jobKey),
                         EntryText(state, opts_.Worker, begun.at),
                         std::chrono::duration_cast<svc::redisdb::Client::Duration>(opts_.TTL));
  if (set) return;
  Report(Outcome::kRedisError);
  Log().Warnf("job {}: the command ledger did not record \"{}\": {}; its entry is left as it was", jobKey, state,
              set.error().Text());
}

svc::errors::Status Ledger::Ping() const {
  auto got = redis_->Get(svc::Context::Background().WithTimeout(opts_.Timeout), opts_.KeyPrefix + "probe");
  if (!got) return svc::errors::Fail(got.error());
  return svc::errors::Ok();
}

}  // namespace app::ledger
