/*
 * Turns Client calls into Redis commands and their raw replies into typed results. An operation
 * builds its argument list, with the With helpers when the list varies in length, and sends it
 * through the shared executor by way of Fetch. Fetch folds transport failures and server error
 * replies into one failure, so the code after it only has to check the reply's type. Pipelines
 * bypass Fetch: they queue commands and hand back raw replies, leaving error replies of a plain
 * batch for the caller to inspect.
 */
#include "service/redisdb/internal/commands.h"

#include "service/logger/logger.h"

namespace svc::redisdb {

namespace {

using Kind = RawReply::Kind;

// The text carries only the numeric type, not the reply's content, so stored values do not end up
// in error messages.
errors::Error Unexpected(const RawReply& r) {
  return errors::Error(fmt::format("redis: unexpected reply type {}", static_cast<int>(r.Type)));
}

// The reply; a server error reply is a failure with the server's text.
errors::Result<RawReply> Fetch(Executor& ex, const Context& ctx, const Command& cmd) {
  auto r = ex.Do(ctx, cmd);
  if (!r) return errors::Fail(r.error());
  // Do reports a server error as a successful call with an Error reply. Catching it here keeps the
  // type checks of the callers from replacing the server's text with the generic message of
  // Unexpected.
  if (r->Type == Kind::Error) return errors::Fail(std::move(r->Str));
  return r;
}

// Text or status reply; nil is the empty optional.
errors::Result<std::optional<std::string>> OptionalText(Executor& ex, const Context& ctx, const Command& cmd) {
  auto r = Fetch(ex, ctx, cmd);
  if (!r) return errors::Fail(r.error());
  // Nil has to be told apart before the type check: an absent key is a success without a value,
  // while a stored empty string comes back as an engaged optional.
  if (r->Type == Kind::Nil) return std::optional<std::string>();
  if (r->Type != Kind::String && r->Type != Kind::Status) return errors::Fail(Unexpected(*r));
  return std::optional<std::string>(std::move(r->Str));
}

errors::Result<int64_t> Integer(Executor& ex, const Context& ctx, const Command& cmd) {
  auto r = Fetch(ex, ctx, cmd);
  if (!r) return errors::Fail(r.error());
  // No conversion is tried: a number that arrives as text is refused as an unexpected type.
  if (r->Type != Kind::Integer) return errors::Fail(Unexpected(*r));
  return r->Integer;
}

// An integer reply of 0 or 1, as the NX commands give.
errors::Result<bool> Flag(Executor& ex, const Context& ctx, const Command& cmd) {
  auto r = Integer(ex, ctx, cmd);
  if (!r) return errors::Fail(r.error());
  return *r == 1;
}

// An empty key list leaves just the command name, which Redis answers with an argument-count
// error; nothing is filtered out here.
Command WithKeys(std::string name, const std::vector<std::string>& keys) {
  Command cmd{std::move(name)};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  return cmd;
}

Command WithFields(std::string name, const std::string& key, const std::vector<std::string>& fields) {
  Command cmd{std::move(name), key};
  cmd.insert(cmd.end(), fields.begin(), fields.end());
  return cmd;
}

Command WithPairs(std::string name, const std::string& key, const Client::FieldValues& values) {
  Command cmd{std::move(name), key};
  // Name and key plus two entries per pair: 3 pairs give 2 + 2 * 3 = 8 arguments. Field and value
  // must stay adjacent, as the server pairs them by position.
  cmd.reserve(2 + 2 * values.size());
  for (const auto& [f, v] : values) {
    cmd.push_back(f);
    cmd.push_back(v);
  }
  return cmd;
}

}  // namespace

errors::Result<std::vector<RawReply>> BatchPipeline::Exec(const Context& ctx) {
  // The queue is emptied before sending, so a failed exchange does not keep its commands; a retry
  // has to queue them again. The clear() is needed because a moved-from vector is only guaranteed
  // to be valid, not empty.
  std::vector<Command> cmds = std::move(queued_);
  queued_.clear();
  return exec_->DoBatch(ctx, cmds, tx_);
}

CommandClient::~CommandClient() {
  // Skipped after an explicit Close(), as a second close of the executor fails with ErrClosed and
  // would log a needless error.
  if (!closed_.load()) CloseExecutor();
}

void CommandClient::Close() {
  closed_ = true;
  CloseExecutor();
}

void CommandClient::CloseExecutor() {
  // Neither Close() nor the destructor can return a status, so a failure ends in the log.
  if (auto st = exec_->Close(); !st) logger::Errorf("redis close error: {}", st.error().Text());
}

errors::Result<std::optional<std::string>> CommandClient::Get(const Context& ctx, const std::string& key) {
  return OptionalText(*exec_, ctx, {"GET", key});
}

errors::Result<std::optional<std::string>> CommandClient::HGet(const Context& ctx, const std::string& key,
                                                               const std::string& field) {
  return OptionalText(*exec_, ctx, {"HGET", key, field});
}

errors::Result<std::vector<std::optional<std::string>>> CommandClient::HMGet(const Context& ctx, const std::string& key,
                                                                             const std::vector<std::string>& fields) {
  auto r = Fetch(*exec_, ctx, WithFields("HMGET", key, fields));
  if (!r) return errors::Fail(r.error());
  if (r->Type != Kind::Array) return errors::Fail(Unexpected(*r));
  std::vector<std::optional<std::string>> out;
  out.reserve(r->Elements.size());
  // Redis answers in the order of the requested fields, so position i of the result belongs to
  // fields[i]. A missing field keeps its place as nullopt; dropping it would shift the later ones.
  for (auto& el : r->Elements) {
    if (el.Type == Kind::String) {
      out.emplace_back(std::move(el.Str));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

errors::Result<int64_t> CommandClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
  return Integer(*exec_, ctx, WithKeys("DEL", keys));
}

errors::Result<int64_t> CommandClient::HDel(const Context& ctx, const std::string& key,
                                            const std::vector<std::string>& fields) {
  return Integer(*exec_, ctx, WithFields("HDEL", key, fields));
}

errors::Result<std::string> CommandClient::Set(const Context& ctx, const std::string& key, const std::string& value,
                                               Duration expiration) {
  Command cmd{"SET", key, value};
  // Zero or negative means no expiry, and PX is left out because Redis rejects a non-positive one.
  // The count is sent as it is and PX reads it as milliseconds: 1500 expires after 1.5 seconds.
  if (expiration.count() > 0) {
    cmd.push_back("PX");
    cmd.push_back(std::to_string(expiration.count()));
  }
  auto r = Fetch(*exec_, ctx, cmd);
  if (!r) return errors::Fail(r.error());
  // A plain SET answers with its status; nil only comes with NX or XX.
  if (r->Type != Kind::Status && r->Type != Kind::String) return errors::Fail(Unexpected(*r));
  return std::move(r->Str);
}

errors::Result<int64_t> CommandClient::HSet(const Context& ctx, const std::string& key, const FieldValues& values) {
  // The count covers newly created fields only, so overwriting existing ones yields 0 and is still
  // a success.
  return Integer(*exec_, ctx, WithPairs("HSET", key, values));
}

errors::Result<bool> CommandClient::HMSet(const Context& ctx, const std::string& key, const FieldValues& values) {
  auto r = Fetch(*exec_, ctx, WithPairs("HMSET", key, values));
  if (!r) return errors::Fail(r.error());
  if (r->Type != Kind::Status) return errors::Fail(Unexpected(*r));
  return r->Str == "OK";
}

errors::Result<bool> CommandClient::HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                                           const std::string& value) {
  return Flag(*exec_, ctx, {"HSETNX", key, field, value});
}

errors::Result<bool> CommandClient::SetNX(const Context& ctx, const std::string& key, const std::string& value,
                                          Duration expiration) {
  // Without an expiry, SETNX answers with an integer. With one, a single SET carries both PX and
  // NX, so the key can never exist without its time-out, as it could between separate SETNX and
  // PEXPIRE commands.
  if (expiration.count() <= 0) return Flag(*exec_, ctx, {"SETNX", key, value});
  auto r = Fetch(*exec_, ctx, {"SET", key, value, "PX", std::to_string(expiration.count()), "NX"});
  if (!r) return errors::Fail(r.error());
  // SET ... NX answers nil when the key exists: not created, not a failure.
  if (r->Type == Kind::Nil) return false;
  if (r->Type != Kind::Status) return errors::Fail(Unexpected(*r));
  return r->Str == "OK";
}

errors::Result<std::map<std::string, std::string>> CommandClient::HGetAll(const Context& ctx, const std::string& key) {
  auto r = Fetch(*exec_, ctx, {"HGETALL", key});
  if (!r) return errors::Fail(r.error());
  // The reply is a flat list of field, value, field, value, so an odd length cannot be paired. A
  // missing key gives an empty array and thus an empty map, not a failure.
  if (r->Type != Kind::Array || r->Elements.size() % 2 != 0) return errors::Fail(Unexpected(*r));
  std::map<std::string, std::string> out;
  // With 4 elements, i takes 0 and 2, pairing elements 0 with 1 and 2 with 3.
  for (size_t i = 0; i + 1 < r->Elements.size(); i += 2) {
    out.insert_or_assign(std::move(r->Elements[i].Str), std::move(r->Elements[i + 1].Str));
  }
  return out;
}

errors::Result<int64_t> CommandClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return Integer(*exec_, ctx, WithKeys("EXISTS", keys));
}

// Each call makes a separate queue over the shared executor, which the pipeline keeps alive even
// beyond this client.
std::unique_ptr<redisdb::Pipeline> CommandClient::TxPipeline() { return std::make_unique<BatchPipeline>(exec_, true); }

std::unique_ptr<redisdb::Pipeline> CommandClient::Pipeline() { return std::make_unique<BatchPipeline>(exec_, false); }

}  // namespace svc::redisdb
