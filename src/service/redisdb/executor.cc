/*
 * Runs commands against a single server through one connection pool. Do is a batch of one; DoBatch
 * picks the repeat policy, per command or whole transaction, and TxReplies then unwraps a
 * transaction's raw exchange. Ping goes straight to the pool, outside the retry loop.
 */
#include "service/redisdb/internal/executor.h"

#include "service/redisdb/internal/retry.h"

namespace svc::redisdb {

errors::Result<std::vector<RawReply>> TxReplies(const std::vector<RawReply>& replies, size_t multi) {
  if (replies.size() < multi + 2) return errors::Fail("redis: incomplete transaction reply");
  if (replies[multi].Type == RawReply::Kind::Error) return errors::Fail(replies[multi].Str);
  // Stops short of EXEC's reply: with two commands and multi 0 there are four replies, and 1 and 2
  // are checked. Checked before EXEC's, whose own error would only say that the transaction was
  // aborted.
  for (size_t i = multi + 1; i + 1 < replies.size(); ++i) {
    if (replies[i].Type == RawReply::Kind::Error) return errors::Fail(replies[i].Str);
  }
  const RawReply& exec = replies.back();
  switch (exec.Type) {
    case RawReply::Kind::Array:
      // Errors of single commands stay inside as elements.
      return exec.Elements;
    case RawReply::Kind::Error:
      return errors::Fail(exec.Str);
    // EXEC answers nil when a watched key changed.
    case RawReply::Kind::Nil:
      return errors::Fail("redis: transaction failed");
    default:
      return errors::Fail("redis: unexpected EXEC reply");
  }
}

errors::Result<RawReply> ServerClient::Do(const Context& ctx, const Command& cmd) {
  auto r = DoBatch(ctx, {cmd}, false);
  if (!r) return errors::Fail(r.error());
  return std::move(r->front());
}

errors::Result<std::vector<RawReply>> ServerClient::DoBatch(const Context& ctx, const std::vector<Command>& cmds,
                                                            bool tx) {
  if (cmds.empty()) return std::vector<RawReply>{};
  Backoff backoff(ctx, retryTimeout_);
  if (!tx) {
    return RepeatRefused(
        backoff, cmds, [&](const std::vector<Command>& sent, Failure* how) { return pool_.Roundtrip(ctx, sent, how); });
  }
  // MULTI and EXEC are added inside the callback, so MayRepeat judges the caller's commands alone.
  auto r = RepeatWhole(backoff, cmds, [&](const std::vector<Command>& body, Failure* how) {
    std::vector<Command> all;
    all.reserve(body.size() + 2);
    all.push_back({"MULTI"});
    all.insert(all.end(), body.begin(), body.end());
    all.push_back({"EXEC"});
    return pool_.Roundtrip(ctx, all, how);
  });
  if (!r) return errors::Fail(r.error());
  return TxReplies(*r, 0);
}

errors::Status ServerClient::Ping(const Context& ctx) {
  auto r = pool_.Roundtrip(ctx, {{"PING"}});
  if (!r) return errors::Fail(r.error());
  if (r->front().Type == RawReply::Kind::Error) return errors::Fail(r->front().Str);
  return errors::Ok();
}

}  // namespace svc::redisdb
