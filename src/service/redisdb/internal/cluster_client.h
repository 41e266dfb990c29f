// The cluster client: routes each command to the master that serves its
// key's hash slot.
//
// The slot map comes from CLUSTER SLOTS, asked of the known masters and then
// of the seed addresses, on first use. A MOVED reply points the slot at the
// named node, reloads the map and repeats the command there; an ASK reply
// repeats it once on the named node behind ASKING, leaving the map alone. At
// most kMaxRedirects such repeats are made per attempt, after which the last
// redirection is the error. A node that failed on I/O has its connections
// re-opened by its pool and the map is reloaded before the next command.
//
// Failover: a command whose node refused the connection, broke it or did not
// answer, or which was refused with CLUSTERDOWN, TRYAGAIN, MASTERDOWN or
// LOADING, is sent again within ClusterOptions::RetryTimeout as
// internal/retry.h lays down (writes only when they provably did not run),
// each time after reloading the map from any reachable node (the node that
// just failed asked last), so that it finds the replica once that has taken
// over. A transaction is repeated whole; in a pipeline each command that was
// refused, or lost with a part that may be repeated, is repeated on its own.
//
// Each node has its own pool of PoolOptions::PoolSize connections.
// Commands are routed by their first argument after the command name (the
// key of every command this service sends); commands without one go to any
// master. A pipeline is split by node and redirected replies are followed
// one by one; a transaction must keep to one slot.
//
// Thread-safe: the map is swapped as a whole under a lock, pools are shared.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/redisdb/internal/executor.h"
#include "service/redisdb/internal/retry.h"

namespace svc::redisdb {

inline constexpr int kSlots = 16384;
inline constexpr int kMaxRedirects = 8;

// CRC16/XMODEM of the key, or of its hash tag: the part between the first
// "{" and the next "}" when that part is not empty.
uint16_t KeySlot(std::string_view key);

struct ClusterOptions {
  std::vector<std::string> Addrs;  // seed addresses
  PoolOptions Node;                // per-node settings; Addr is filled in per node
  // The retry budget of one operation; zero: no retries.
  std::chrono::milliseconds RetryTimeout{0};
};

class ClusterClient final : public Executor {
 public:
  explicit ClusterClient(ClusterOptions opts) : opts_(std::move(opts)) {}

  errors::Result<RawReply> Do(const Context& ctx, const Command& cmd) override;
  errors::Result<std::vector<RawReply>> DoBatch(const Context& ctx, const std::vector<Command>& cmds, bool tx) override;
  // Loads the slot map and pings one master.
  errors::Status Ping(const Context& ctx) override;
  errors::Status Close() override;

  const ClusterOptions& Settings() const { return opts_; }
  // The address of the master that serves `slot` in the current map, empty
  // when none does or no map is loaded.
  std::string SlotOwner(int slot) const;
  // Addresses of every node a pool was made for.
  std::vector<std::string> Nodes() const;

 private:
  struct SlotMap {
    std::vector<std::string> Masters;
    std::array<int16_t, kSlots> Owner;  // index into Masters, -1: unserved
  };

  std::shared_ptr<ConnectionPool> Pool(const std::string& addr);
  std::shared_ptr<const SlotMap> Map() const;
  // The map, loading it first when there is none or it is stale.
  errors::Result<std::shared_ptr<const SlotMap>> CurrentMap(const Context& ctx);
  // Asks the known masters and the seeds, `last` (a node that just failed)
  // last of all.
  errors::Status Reload(const Context& ctx, const std::string& last);
  // Reloads before a repeat, unless another caller is reloading or has
  // reloaded since the map numbered `seen` (loads_) was current.
  void Refresh(const Context& ctx, uint64_t seen, const std::string& failed);
  void PointSlot(int slot, const std::string& addr);
  // The master for a slot (nullopt: any master).
  errors::Result<std::string> Route(const Context& ctx, std::optional<int> slot);
  // Sends cmds (inside MULTI/EXEC with tx) to addr once and follows the
  // redirections of their replies. The replies are those of cmds, with tx
  // from MULTI's to EXEC's. On failure `how` says how far it got and
  // `failed` names the node that failed on I/O.
  errors::Result<std::vector<RawReply>> Send(const Context& ctx, std::string addr, const std::vector<Command>& cmds,
                                             bool tx, Failure* how, std::string* failed);
  // Routes by slot and sends, repeating within the budget; one command, or a
  // transaction (whose replies are then EXEC's).
  errors::Result<std::vector<RawReply>> Run(const Context& ctx, std::optional<int> slot,
                                            const std::vector<Command>& cmds, bool tx, Backoff& backoff);

  const ClusterOptions opts_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const SlotMap> map_;                            // guarded by mu_
  std::map<std::string, std::shared_ptr<ConnectionPool>> pools_;  // guarded by mu_
  bool closed_ = false;                                           // guarded by mu_
  // Set when the map may be out of date; read and cleared without a lock.
  std::atomic<bool> stale_{false};
  // Held by the one caller that reloads the map.
  std::mutex reloadMu_;
  Context::Clock::time_point lastReload_{};  // guarded by reloadMu_
  // Maps loaded so far; written under mu_, read without a lock.
  std::atomic<uint64_t> loads_{0};
};

}  // namespace svc::redisdb
