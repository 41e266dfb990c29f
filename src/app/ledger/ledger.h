// The command ledger: one Redis entry per job that says whether the job's
// driver command has gone out, so that a job the engine delivers again (a
// worker that died, a completion that did not get through before its
// deadline) does not move the device a second time.
//
// Contract. The entry lives under KeyPrefix + the job key and holds the
// state, the worker's name and the time the attempt that wrote it began
// sending (RFC 3339, UTC, milliseconds) as one JSON object:
//   {"state":"sending","worker":"cmd-1","at":"2024-05-01T10:00:00.123Z"}
// States: "sending" (an attempt is sending, or died or timed out while
// sending: the device may or may not have the command), "done" (the driver
// accepted it), "failed" (the driver refused it). Every write sets TTL.
//
// Begin, before the command, decides from the entry:
//   none    -> "sending" written only if still absent, send (kSent);
//   done    -> send nothing, complete the job (kSkippedDone, one info line);
//   failed  -> "sending" written, send: the engine's ordinary retry (kSent);
//   sending -> OnUnknown: resend writes "sending" and sends (kResentUnknown,
//              a warning line); fail sends nothing and fails the job with no
//              retries left (kFailedUnknown), naming the job key, the worker
//              and the time the earlier attempt began. A "sending" written
//              by another worker between our read and our write (the lost
//              SET NX race), and an entry that cannot be read, count as
//              "sending".
// Finish, after the driver's answer, writes "done" for an acceptance and
// "failed" for a refusal (the caller tells them apart). A command that got
// no answer (time-out, lost connection) leaves "sending": the device may
// have it. The one window left open is between the driver accepting the
// command and Finish's write: a crash there leaves "sending".
//
// Redis round trips: Begin one in the usual case (SET NX and GET pipelined
// on the key's node), two after a refusal or under OnUnknown resend; Finish
// one. A call that fails or takes longer than Timeout is a Redis error:
// in Begin, OnRedisError proceed sends as without the ledger (kRedisError,
// a warning line), fail fails the job with one retry fewer before anything
// is sent. In Finish the command has been answered already, so its failure
// is only logged and counted (kRedisError); the entry stays "sending".
//
// Every decision is reported to the process's observer (LedgerDecided) once,
// and so is a failed Finish.
//
// Threads: safe for concurrent use; holds no mutable state of its own (the
// Redis client is safe for concurrent callers). Ownership: shares the Redis
// client with the rest of the service; closes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/observe/observer.h"
#include "service/redisdb/client.h"

namespace app::ledger {

struct Options {
  enum class Unknown { kResend, kFail };
  enum class RedisError { kProceed, kFail };

  std::string KeyPrefix = "syscmd:ledger:";
  // Must outlast the time a job can keep coming back.
  std::chrono::seconds TTL{86400};
  Unknown OnUnknown = Unknown::kResend;
  RedisError OnRedisError = RedisError::kProceed;
  // Of one ledger call, network and pool wait included.
  std::chrono::milliseconds Timeout{500};
  // Recorded in the entry: the worker's name.
  std::string Worker = "default";
};

// An empty KeyPrefix, a TTL or Timeout below 1 are refused, each
// naming the key and the value ("Ledger.TTL 0 is below 1"), several joined
// by "; ".
svc::errors::Status Validate(const Options& o);

// Named by svc::observe::LedgerOutcomeName.
using Outcome = svc::observe::LedgerOutcome;

// What the command task does after Begin.
struct Decision {
  enum class Action { kSend, kComplete, kFail };
  Action action = Action::kSend;
  Outcome outcome = Outcome::kSent;
  // kFail: the job's failure message, and whether the job must not be
  // offered again (an incident for an operator) rather than retried.
  std::string message;
  bool noRetries = false;
  // When this attempt began sending, for Finish to record.
  std::string at;
};

class Ledger {
 public:
  Ledger(std::shared_ptr<svc::redisdb::Client> redis, Options opts);

  Decision Begin(int64_t jobKey) const;
  // accepted: the driver accepted the command; refused: it answered with a
  // refusal. Neither: no answer came, and the entry is left as it is.
  enum class Answer { kAccepted, kRefused, kNone };
  void Finish(int64_t jobKey, const Decision& begun, Answer answer) const;

  // Reads the key `probe` under the prefix within Timeout: whether the
  // ledger's Redis answers (cmd check --connect).
  svc::errors::Status Ping() const;

  const Options& options() const { return opts_; }

 private:
  std::string Key(int64_t jobKey) const;

  const std::shared_ptr<svc::redisdb::Client> redis_;
  const Options opts_;
};

}  // namespace app::ledger
