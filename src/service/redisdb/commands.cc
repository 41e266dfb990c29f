#include "service/redisdb/commands.h"

namespace svc::redisdb {

namespace {

using Kind = RawReply::Kind;

errors::Error Unexpected(const RawReply& r) {
  return errors::Error(fmt::format("redis: unexpected reply type {}", static_cast<int>(r.kind)));
}

// The reply, or the error it stands for (transport failure or server error).
std::optional<errors::Error> Fetch(Executor& ex, const Context& ctx, const Command& cmd, RawReply& out) {
  auto r = ex.Do(ctx, cmd);
  if (!r) return r.error();
  if (r->kind == Kind::Error) return errors::Error(r->str);
  out = std::move(*r);
  return std::nullopt;
}

template <class T>
Reply<T> Failed(errors::Error e) {
  Reply<T> out;
  out.err = std::move(e);
  return out;
}

Reply<std::string> TextReply(Executor& ex, const Context& ctx, const Command& cmd) {
  RawReply r;
  if (auto e = Fetch(ex, ctx, cmd, r)) return Failed<std::string>(*e);
  if (r.kind == Kind::Nil) return Failed<std::string>(Nil);
  if (r.kind != Kind::String && r.kind != Kind::Status) return Failed<std::string>(Unexpected(r));
  return {std::move(r.str), std::nullopt};
}

Reply<int64_t> IntReply(Executor& ex, const Context& ctx, const Command& cmd) {
  RawReply r;
  if (auto e = Fetch(ex, ctx, cmd, r)) return Failed<int64_t>(*e);
  if (r.kind != Kind::Integer) return Failed<int64_t>(Unexpected(r));
  return {r.integer, std::nullopt};
}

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
  cmd.reserve(2 + 2 * values.size());
  for (const auto& [f, v] : values) {
    cmd.push_back(f);
    cmd.push_back(v);
  }
  return cmd;
}

}  // namespace

errors::Result<std::vector<RawReply>> BatchPipeline::Exec(const Context& ctx) {
  std::vector<Command> cmds = std::move(queued_);
  queued_.clear();
  return exec_->DoBatch(ctx, cmds, tx_);
}

Reply<std::string> CommandClient::Get(const Context& ctx, const std::string& key) {
  return TextReply(*executor(), ctx, {"GET", key});
}

Reply<std::string> CommandClient::HGet(const Context& ctx, const std::string& key, const std::string& field) {
  return TextReply(*executor(), ctx, {"HGET", key, field});
}

Reply<std::vector<std::optional<std::string>>> CommandClient::HMGet(const Context& ctx, const std::string& key,
                                                                    const std::vector<std::string>& fields) {
  using T = std::vector<std::optional<std::string>>;
  RawReply r;
  if (auto e = Fetch(*executor(), ctx, WithFields("HMGET", key, fields), r)) return Failed<T>(*e);
  if (r.kind != Kind::Array) return Failed<T>(Unexpected(r));
  T out;
  out.reserve(r.elements.size());
  for (auto& el : r.elements) {
    if (el.kind == Kind::String) {
      out.emplace_back(std::move(el.str));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return {std::move(out), std::nullopt};
}

Reply<int64_t> CommandClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
  return IntReply(*executor(), ctx, WithKeys("DEL", keys));
}

Reply<int64_t> CommandClient::HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) {
  return IntReply(*executor(), ctx, WithFields("HDEL", key, fields));
}

Reply<std::string> CommandClient::Set(const Context& ctx, const std::string& key, const std::string& value,
                                      Duration expiration) {
  Command cmd{"SET", key, value};
  if (expiration.count() > 0) {
    cmd.push_back("PX");
    cmd.push_back(std::to_string(expiration.count()));
  }
  return TextReply(*executor(), ctx, cmd);
}

Reply<int64_t> CommandClient::HSet(const Context& ctx, const std::string& key, const FieldValues& values) {
  return IntReply(*executor(), ctx, WithPairs("HSET", key, values));
}

Reply<bool> CommandClient::HMSet(const Context& ctx, const std::string& key, const FieldValues& values) {
  RawReply r;
  if (auto e = Fetch(*executor(), ctx, WithPairs("HMSET", key, values), r)) return Failed<bool>(*e);
  if (r.kind != Kind::Status) return Failed<bool>(Unexpected(r));
  return {r.str == "OK", std::nullopt};
}

Reply<bool> CommandClient::HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                                  const std::string& value) {
  auto r = IntReply(*executor(), ctx, {"HSETNX", key, field, value});
  return {r.value == 1, r.err};
}

Reply<bool> CommandClient::SetNX(const Context& ctx, const std::string& key, const std::string& value,
                                 Duration expiration) {
  if (expiration.count() <= 0) {
    auto r = IntReply(*executor(), ctx, {"SETNX", key, value});
    return {r.value == 1, r.err};
  }
  RawReply r;
  Command cmd{"SET", key, value, "PX", std::to_string(expiration.count()), "NX"};
  if (auto e = Fetch(*executor(), ctx, cmd, r)) return Failed<bool>(*e);
  // SET ... NX answers nil when the key exists: not created, not a failure.
  if (r.kind == Kind::Nil) return {false, std::nullopt};
  if (r.kind != Kind::Status) return Failed<bool>(Unexpected(r));
  return {r.str == "OK", std::nullopt};
}

Reply<std::map<std::string, std::string>> CommandClient::HGetAll(const Context& ctx, const std::string& key) {
  using T = std::map<std::string, std::string>;
  RawReply r;
  if (auto e = Fetch(*executor(), ctx, {"HGETALL", key}, r)) return Failed<T>(*e);
  if (r.kind != Kind::Array || r.elements.size() % 2 != 0) return Failed<T>(Unexpected(r));
  T out;
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
    out.insert_or_assign(std::move(r.elements[i].str), std::move(r.elements[i + 1].str));
  }
  return {std::move(out), std::nullopt};
}

Reply<int64_t> CommandClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return IntReply(*executor(), ctx, WithKeys("EXISTS", keys));
}

std::unique_ptr<redisdb::Pipeline> CommandClient::TxPipeline() {
  return std::make_unique<BatchPipeline>(executor(), true);
}

std::unique_ptr<redisdb::Pipeline> CommandClient::Pipeline() {
  return std::make_unique<BatchPipeline>(executor(), false);
}

}  // namespace svc::redisdb
