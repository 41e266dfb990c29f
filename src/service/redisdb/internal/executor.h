// What the Client operations need from a connection layer: send one command,
// send a batch (optionally inside MULTI/EXEC), ping, close. The single-server
// client and the cluster client implement it; the operations of the Client
// interface are written once on top of it (internal/commands.h).
#pragma once

#include <chrono>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/redisdb/client.h"
#include "service/redisdb/internal/pool.h"

namespace svc::redisdb {

class Executor {
 public:
  virtual ~Executor() = default;
  // A server error reply is a reply (Kind::Error); a failure is a transport
  // or context failure. Failures and refusals are repeated within the retry
  // budget as internal/retry.h lays down.
  virtual errors::Result<RawReply> Do(const Context& ctx, const Command& cmd) = 0;
  // One reply per command. With tx the commands run inside MULTI/EXEC and
  // the replies are those of EXEC. Repeated as Do is; a transaction as a
  // whole.
  virtual errors::Result<std::vector<RawReply>> DoBatch(const Context& ctx, const std::vector<Command>& cmds,
                                                        bool tx) = 0;
  // One attempt, never repeated: the check at start-up, which should name a
  // wrong address or password at once. Fails with the server's error text
  // when PING is answered with an error.
  virtual errors::Status Ping(const Context& ctx) = 0;
  // Closes every connection; a second Close fails with ErrClosed.
  virtual errors::Status Close() = 0;
};

// The replies of the queued commands out of a MULTI, cmd..., EXEC exchange
// whose MULTI reply is at `multi`. A command refused while queuing fails the
// whole transaction with the server's text.
errors::Result<std::vector<RawReply>> TxReplies(const std::vector<RawReply>& replies, size_t multi);

// The single-server client: one pool to one address. A server that
// restarts within the retry budget is not noticed by read commands beyond
// the delay; commands that write are repeated only when they provably did
// not reach it (see internal/retry.h).
class ServerClient final : public Executor {
 public:
  // retryTimeout: the retry budget of one operation; zero: none.
  explicit ServerClient(PoolOptions opts, std::chrono::milliseconds retryTimeout = std::chrono::milliseconds(0))
      : pool_(std::move(opts)), retryTimeout_(retryTimeout) {}

  errors::Result<RawReply> Do(const Context& ctx, const Command& cmd) override;
  errors::Result<std::vector<RawReply>> DoBatch(const Context& ctx, const std::vector<Command>& cmds, bool tx) override;
  errors::Status Ping(const Context& ctx) override;
  errors::Status Close() override { return pool_.Close(); }

  const ConnectionPool& Pool() const { return pool_; }

 private:
  ConnectionPool pool_;
  const std::chrono::milliseconds retryTimeout_;
};

}  // namespace svc::redisdb
