/*
 * Runs commands against one server through its connection pool and unwraps transactions. A
 * transaction travels as one round trip framed by MULTI and EXEC, and TxReplies reduces the
 * replies to those of the caller's commands.
 */
#include "service/redisdb/internal/executor.h"

namespace svc::redisdb {

errors::Result<std::vector<RawReply>> TxReplies(const std::vector<RawReply>& replies, size_t multi) {
  // MULTI and EXEC alone account for two replies, the minimum for the indexing below.
  if (replies.size() < multi + 2) return errors::Fail("redis: incomplete transaction reply");
  if (replies[multi].Type == RawReply::Kind::Error) return errors::Fail(replies[multi].Str);
  // Checks the queuing acknowledgements between MULTI and EXEC. With multi = 0 and two commands
  // there are four replies: i takes 1 and 2, and index 3 is EXEC's.
  for (size_t i = multi + 1; i + 1 < replies.size(); ++i) {
    if (replies[i].Type == RawReply::Kind::Error) return errors::Fail(replies[i].Str);
  }
  const RawReply& exec = replies.back();
  switch (exec.Type) {
    case RawReply::Kind::Array:
      // A command that failed while executing stays in this array as an Error element.
      return exec.Elements;
    case RawReply::Kind::Error:
      return errors::Fail(exec.Str);
    case RawReply::Kind::Nil:
      // EXEC answers nil when a watched key changed and nothing was run.
      return errors::Fail("redis: transaction failed");
    default:
      return errors::Fail("redis: unexpected EXEC reply");
  }
}

errors::Result<RawReply> ServerClient::Do(const Context& ctx, const Command& cmd) {
  auto r = pool_.Roundtrip(ctx, {cmd});
  if (!r) return errors::Fail(r.error());
  return std::move(r->front());
}

errors::Result<std::vector<RawReply>> ServerClient::DoBatch(const Context& ctx, const std::vector<Command>& cmds,
                                                            bool tx) {
  // Saves a round trip and avoids an empty MULTI/EXEC.
  if (cmds.empty()) return std::vector<RawReply>{};
  if (!tx) return pool_.Roundtrip(ctx, cmds);
  std::vector<Command> all;
  all.reserve(cmds.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), cmds.begin(), cmds.end());
  all.push_back({"EXEC"});
  auto r = pool_.Roundtrip(ctx, all);
  if (!r) return errors::Fail(r.error());
  return TxReplies(*r, 0);
}

errors::Status ServerClient::Ping(const Context& ctx) {
  auto r = Do(ctx, {"PING"});
  if (!r) return errors::Fail(r.error());
  // Do passes error replies through as successes, so a refused PING must be turned into a failure
  // here.
  if (r->Type == RawReply::Kind::Error) return errors::Fail(r->Str);
  return errors::Ok();
}

}  // namespace svc::redisdb
