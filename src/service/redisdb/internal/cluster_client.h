// The cluster client: routes each command to the master that serves its
// key's hash slot.
//
// The slot map comes from CLUSTER SLOTS, asked of the known masters and then
// of the seed addresses, on first use. A MOVED reply points the slot at the
// named node, reloads the map and repeats the command there; an ASK reply
// repeats it once on the named node behind ASKING, leaving the map alone;
// TRYAGAIN waits briefly and repeats. At most kMaxRedirects such repeats are
// made per command, after which the last redirection is the error. A node
// that failed on I/O has its connections re-opened by its pool and the map
// is reloaded before the next command.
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

namespace svc::redisdb {

inline constexpr int kSlots = 16384;
inline constexpr int kMaxRedirects = 8;

// CRC16/XMODEM of the key, or of its hash tag: the part between the first
// "{" and the next "}" when that part is not empty.
uint16_t KeySlot(std::string_view key);

struct ClusterOptions {
  std::vector<std::string> Addrs;  // seed addresses
  PoolOptions Node;                // per-node settings; Addr is filled in per node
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
  errors::Status Reload(const Context& ctx);
  void PointSlot(int slot, const std::string& addr);
  // The master for a slot (nullopt: any master).
  errors::Result<std::string> Route(const Context& ctx, std::optional<int> slot);
  // Sends cmds (inside MULTI/EXEC with tx) to addr and follows the
  // redirections of their replies.
  errors::Result<std::vector<RawReply>> Send(const Context& ctx, std::string addr, const std::vector<Command>& cmds,
                                             bool tx);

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
};

}  // namespace svc::redisdb
