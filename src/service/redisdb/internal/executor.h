// What the Client operations need from a connection layer: send one command,
// send a batch (optionally inside MULTI/EXEC), ping, close. The single-server
// client and the cluster client implement it; the operations of the Client
// interface are written once on top of it (internal/commands.h).
#pragma once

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
  // or context failure.
  virtual errors::Result<RawReply> Do(const Context& ctx, const Command& cmd) = 0;
  // One reply per command. With tx the commands run inside MULTI/EXEC and
  // the replies are those of EXEC.
  virtual errors::Result<std::vector<RawReply>> DoBatch(const Context& ctx, const std::vector<Command>& cmds,
                                                        bool tx) = 0;
  // Fails with the server's error text when PING is answered with an error.
  virtual errors::Status Ping(const Context& ctx) = 0;
  // Closes every connection; a second Close fails with ErrClosed.
  virtual errors::Status Close() = 0;
};

// The replies of the queued commands out of a MULTI, cmd..., EXEC exchange
// whose MULTI reply is at `multi`. A command refused while queuing fails the
// whole transaction with the server's text.
errors::Result<std::vector<RawReply>> TxReplies(const std::vector<RawReply>& replies, size_t multi);

// The single-server client: one pool to one address.
class ServerClient final : public Executor {
 public:
  explicit ServerClient(PoolOptions opts) : pool_(std::move(opts)) {}

  errors::Result<RawReply> Do(const Context& ctx, const Command& cmd) override;
  errors::Result<std::vector<RawReply>> DoBatch(const Context& ctx, const std::vector<Command>& cmds, bool tx) override;
  errors::Status Ping(const Context& ctx) override;
  errors::Status Close() override { return pool_.Close(); }

  const ConnectionPool& Pool() const { return pool_; }

 private:
  ConnectionPool pool_;
};

}  // namespace svc::redisdb
