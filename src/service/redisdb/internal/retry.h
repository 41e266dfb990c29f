// When a command that failed is sent again, shared by the single-server and
// the cluster client.
//
// A command is sent again only when it cannot run twice:
// - nothing of it reached a server: the connection could not be opened
//   (refused, unreachable, dial time-out), or the idle connection it was
//   given turned out to be closed before anything was written on it;
// - the server answered that it did not run it: an error reply starting with
//   CLUSTERDOWN, TRYAGAIN, MASTERDOWN or LOADING;
// - the connection broke or timed out after the command was written (it may
//   have run), and every command of the exchange only reads: GET, HGET,
//   HMGET, HGETALL, EXISTS, TTL, PTTL, PING and the other read commands of
//   ReadOnly below. A transaction counts as reading when all its commands do.
// Any other reply ends the command, error replies included (WRONGTYPE,
// WRONGPASS, NOAUTH, MOVED and ASK once their redirections are spent), as do
// the end of the caller's context, a closed client and a pool time-out.
//
// Between attempts the caller waits 8 ms, doubling up to 512 ms (the last
// wait cut short to end with the budget), and stops once the operation's
// retry budget (Options::RetryTimeout, counted from the operation's start) is
// spent or the next attempt would start at or after its context's deadline,
// returning the last failure or refusal as it came. The budget bounds when
// attempts start; each attempt is bounded as any exchange is (time-outs and
// the context's deadline).
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/redisdb/client.h"
#include "service/redisdb/internal/pool.h"

namespace svc::redisdb {

inline constexpr std::chrono::milliseconds kFirstBackoff{8};
inline constexpr std::chrono::milliseconds kMaxBackoff{512};

// The error replies with which a server declines to run a command for now.
bool TransientReply(const RawReply& r);

// Commands that change nothing, so that running one twice is harmless.
// Names are compared without regard to letter case.
bool ReadOnly(const Command& cmd);

// Whether an exchange of `cmds` that failed as `how` may be sent again.
bool MayRepeat(Failure how, const std::vector<Command>& cmds);

// The waits of one operation; owned by the calling thread.
class Backoff {
 public:
  // A budget of zero or less allows no further attempt.
  Backoff(const Context& ctx, std::chrono::milliseconds budget);

  // Sleeps before the next attempt and returns true; false, at once, when
  // the budget is spent, the attempt would start at or past the context's
  // deadline, or the context is cancelled (also while sleeping).
  bool Wait();

  // When the budget ends.
  Context::Clock::time_point Until() const { return until_; }

 private:
  const Context& ctx_;
  const Context::Clock::time_point until_;
  std::chrono::milliseconds next_ = kFirstBackoff;
};

// Sends independent commands through `exchange` (callable as
// exchange(cmds, Failure*) -> Result<std::vector<RawReply>>) and sends
// again the ones that were refused for now, or the whole exchange when it
// failed and MayRepeat allows. Replies keep their order. A refusal that
// outlasts the budget stays in place as that command's error reply.
template <class Exchange>
errors::Result<std::vector<RawReply>> RepeatRefused(Backoff& backoff, const std::vector<Command>& cmds,
                                                    Exchange&& exchange) {
  std::vector<RawReply> out(cmds.size());
  std::vector<size_t> pending(cmds.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  std::vector<Command> sent = cmds;
  for (;;) {
    Failure how = Failure::kFinal;
    errors::Result<std::vector<RawReply>> r = exchange(sent, &how);
    if (!r) {
      if (!MayRepeat(how, sent) || !backoff.Wait()) return errors::Fail(r.error());
      continue;
    }
    std::vector<size_t> refused;
    std::vector<Command> again;
    for (size_t k = 0; k < pending.size(); ++k) {
      out[pending[k]] = std::move((*r)[k]);
      if (TransientReply(out[pending[k]])) {
        refused.push_back(pending[k]);
        again.push_back(std::move(sent[k]));
      }
    }
    if (refused.empty() || !backoff.Wait()) return out;
    pending = std::move(refused);
    sent = std::move(again);
  }
}

// Sends `cmds` as one unit (a transaction) and sends all of them again when
// any reply of the exchange is a refusal, or when it failed and MayRepeat
// allows.
template <class Exchange>
errors::Result<std::vector<RawReply>> RepeatWhole(Backoff& backoff, const std::vector<Command>& cmds,
                                                  Exchange&& exchange) {
  for (;;) {
    Failure how = Failure::kFinal;
    errors::Result<std::vector<RawReply>> r = exchange(cmds, &how);
    bool again = r ? std::any_of(r->begin(), r->end(), TransientReply) : MayRepeat(how, cmds);
    if (!again || !backoff.Wait()) return r;
  }
}

}  // namespace svc::redisdb
