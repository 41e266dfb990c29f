/*
 * Routes Redis commands to the cluster node that owns their key's hash slot, and follows the
 * cluster as slots move. Do and DoBatch compute slots and call Run, which repeats attempts within
 * a backoff budget; an attempt picks an address with Route and exchanges with the node in Send,
 * which follows MOVED and ASK replies. The shared state is a slot map that is replaced, not
 * edited, once published, plus one connection pool per address, both under mu_. Reloads are
 * serialised by reloadMu_, and stale_ tells the next command that the map needs one.
 */
#include "service/redisdb/internal/cluster_client.h"

#include <algorithm>
#include <charconv>

namespace svc::redisdb {

namespace {

using Clock = Context::Clock;

// A stale map is reloaded at most this often, so that a dead node does not
// make every command wait for its dial time-out.
constexpr auto kStaleReloadInterval = std::chrono::milliseconds(500);

// Bitwise CRC-16 with polynomial 0x1021, initial value 0, high bit first: the variant Redis
// Cluster uses for its slots. Client and server must agree on it, or every key would be routed
// wrongly. The text "123456789" gives 0x31C3.
uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char b : data) {
    crc ^= static_cast<uint16_t>(b) << 8;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// A host containing a colon is an IPv6 literal and gets brackets, so that the port stays
// separable: "::1" and 7000 give "[::1]:7000".
std::string JoinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string HostOf(const std::string& addr) {
  auto ep = ParseAddr(addr);
  return ep ? ep->Host : std::string("127.0.0.1");
}

struct Redirect {
  enum class Kind { None, Moved, Ask };
  Kind Type = Kind::None;
  int Slot = -1;
  std::string Addr;
};

// "MOVED 3999 127.0.0.1:6381", "ASK 3999 127.0.0.1:6381".
Redirect ParseRedirect(const RawReply& r, const std::string& asked) {
  // Type stays None until the whole text has parsed, so a malformed redirect is treated as an
  // ordinary error reply. The slot is range-checked here because PointSlot uses it as an array
  // index unchecked.
  Redirect out;
  if (r.Type != RawReply::Kind::Error) return out;
  std::string_view s = r.Str;
  Redirect::Kind kind;
  if (s.starts_with("MOVED ")) {
    kind = Redirect::Kind::Moved;
    s.remove_prefix(6);
  } else if (s.starts_with("ASK ")) {
    kind = Redirect::Kind::Ask;
    s.remove_prefix(4);
  } else {
    return out;
  }
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return out;
  int slot = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + sp, slot);
  if (ec != std::errc() || end != s.data() + sp || slot < 0 || slot >= kSlots) return out;
  std::string addr(s.substr(sp + 1));
  // An empty host means "the host you asked".
  if (addr.starts_with(":")) addr = HostOf(asked) + addr;
  out.Type = kind;
  out.Slot = slot;
  out.Addr = std::move(addr);
  return out;
}

// Takes the first argument as the key. A command without arguments, such as PING, has no slot and
// may go to any master.
std::optional<int> CommandSlot(const Command& cmd) {
  if (cmd.size() < 2) return std::nullopt;
  return KeySlot(cmd[1]);
}

// Failures that end an operation however much budget is left.
bool Final(const errors::Error& e) { return e.Is(ErrDeadline) || e.Is(ErrCanceled) || e.Is(ErrClosed); }

}  // namespace

// Hashes only the part between the first "{" and the next "}" when it is not empty, so related
// keys can share a slot: "{u1}.a" and "{u1}.b" both hash "u1". With "{}x" the whole key is hashed,
// and "a{{b}}c" hashes "{b".
uint16_t KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return Crc16(key) % kSlots;
}

// Returns the node's pool, creating it on first use, or null once the client is closed; callers
// turn null into ErrClosed.
std::shared_ptr<ConnectionPool> ClusterClient::Pool(const std::string& addr) {
  {
    std::shared_lock lk(mu_);
    if (closed_) return nullptr;
    auto it = pools_.find(addr);
    if (it != pools_.end()) return it->second;
  }
  // Another thread may have closed the client or added this pool between the two locks, so both
  // checks are made again.
  std::unique_lock lk(mu_);
  if (closed_) return nullptr;
  auto& p = pools_[addr];
  if (!p) {
    PoolOptions o = opts_.Node;
    o.Addr = addr;
    p = std::make_shared<ConnectionPool>(std::move(o));
  }
  return p;
}

// The returned snapshot stays valid and unchanged while the caller holds it, even if a newer map
// is published meanwhile.
std::shared_ptr<const ClusterClient::SlotMap> ClusterClient::Map() const {
  std::shared_lock lk(mu_);
  return map_;
}

// Empty when no map is loaded, the slot is out of range, or no master serves it.
std::string ClusterClient::SlotOwner(int slot) const {
  auto m = Map();
  if (!m || slot < 0 || slot >= kSlots || m->Owner[slot] < 0) return {};
  return m->Masters[m->Owner[slot]];
}

// Lists the addresses that have a pool so far, which may differ from the masters in the slot map.
std::vector<std::string> ClusterClient::Nodes() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [addr, _] : pools_) out.push_back(addr);
  return out;
}

// Asks one node after another for CLUSTER SLOTS and publishes the first usable answer. Callers
// hold reloadMu_; mu_ is taken only for short steps, so commands keep routing by the old map
// during the exchange.
errors::Status ClusterClient::Reload(const Context& ctx, const std::string& last) {
  std::vector<std::string> candidates;
  if (auto m = Map()) candidates = m->Masters;
  for (const auto& a : opts_.Addrs) {
    if (std::find(candidates.begin(), candidates.end(), a) == candidates.end()) candidates.push_back(a);
  }
  // The node that just failed is asked last, as it would likely cost a time-out: with A, B, C and
  // last A the order becomes B, C, A. A name not on the list changes nothing.
  if (auto it = std::find(candidates.begin(), candidates.end(), last); it != candidates.end()) {
    std::rotate(it, it + 1, candidates.end());
  }
  if (candidates.empty()) return errors::Fail("redis: cluster has no seed addresses");
  std::optional<errors::Error> failure;
  for (const auto& addr : candidates) {
    auto pool = Pool(addr);
    if (!pool) return errors::Fail(ErrClosed);
    auto r = pool->Roundtrip(ctx, {{"CLUSTER", "SLOTS"}});
    if (!r) {
      // The caller's time is up or it gave up, so asking further nodes is pointless. Other
      // failures move on to the next candidate.
      if (r.error().Is(ErrDeadline) || r.error().Is(ErrCanceled)) return errors::Fail(r.error());
      failure = r.error();
      continue;
    }
    const RawReply& reply = r->front();
    if (reply.Type == RawReply::Kind::Error) {
      failure = errors::Error(reply.Str);
      continue;
    }
    auto m = std::make_shared<SlotMap>();
    // Slots that no range covers stay at -1, which Route reads as unserved.
    m->Owner.fill(-1);
    for (const auto& range : reply.Elements) {
      // A range is first slot, last slot, master, then replicas. Replicas are not read, and an
      // entry of another shape is skipped, leaving its slots unserved.
      if (range.Elements.size() < 3 || range.Elements[0].Type != RawReply::Kind::Integer ||
          range.Elements[1].Type != RawReply::Kind::Integer || range.Elements[2].Elements.size() < 2) {
        continue;
      }
      int64_t from = range.Elements[0].Integer, to = range.Elements[1].Integer;
      const auto& master = range.Elements[2].Elements;
      std::string host = master[0].Str;
      // The node does not know its own host name here, so the host it was reached by is used.
      if (host.empty() || host == "?") host = HostOf(addr);
      std::string node = JoinHostPort(host, master[1].Integer);
      auto it = std::find(m->Masters.begin(), m->Masters.end(), node);
      // Taken before push_back, which may invalidate the iterator. For a new node the distance
      // equals the current size, which is the index it is about to get.
      int16_t idx = static_cast<int16_t>(it - m->Masters.begin());
      if (it == m->Masters.end()) m->Masters.push_back(node);
      for (int64_t s = std::max<int64_t>(from, 0); s <= to && s < kSlots; ++s) m->Owner[s] = idx;
    }
    // An empty map is never published; Route and Ping rely on Masters.front() existing.
    if (m->Masters.empty()) {
      failure = errors::Error("CLUSTERDOWN Hash slot not served");
      continue;
    }
    std::unique_lock lk(mu_);
    map_ = std::move(m);
    // Tells callers of Refresh that a newer map has arrived since they noted the count.
    ++loads_;
    return errors::Ok();
  }
  // Set by now: there was at least one candidate, and every pass that does not return records a
  // failure.
  return errors::Fail(*failure);
}

void ClusterClient::Refresh(const Context& ctx, uint64_t seen, const std::string& failed) {
  // One caller reloads for all; the others go on with the map they have
  // rather than queue behind a reload that may be waiting on a dead node.
  std::unique_lock lk(reloadMu_, std::try_to_lock);
  // A changed count means another caller has already reloaded since this one's attempt, so its map
  // is fresh enough.
  if (!lk.owns_lock() || loads_.load() != seen) return;
  lastReload_ = Clock::now();
  // A failed reload leaves the old map in use and marks it stale, so that CurrentMap tries again
  // later.
  stale_ = !Reload(ctx, failed).has_value();
}

// Without a map, callers must wait for the first load. With a stale one they go on at once, except
// the one caller that reloads it.
errors::Result<std::shared_ptr<const ClusterClient::SlotMap>> ClusterClient::CurrentMap(const Context& ctx) {
  auto m = Map();
  if (m && !stale_.load()) return m;
  if (!m) {
    std::lock_guard lk(reloadMu_);
    // Another caller may have loaded the map while this one waited for the lock.
    m = Map();
    if (m) return m;
    lastReload_ = Clock::now();
    auto st = Reload(ctx, {});
    if (!st) return errors::Fail(st.error());
    stale_ = false;
    return Map();
  }
  // Best effort and by one caller at a time: the old map still routes most
  // slots right, and MOVED replies correct the rest.
  std::unique_lock lk(reloadMu_, std::try_to_lock);
  // The order of the tests matters: the flag is cleared only by a caller that will reload. It is
  // cleared before the reload, so a MOVED reply arriving meanwhile can set it again. With a reload
  // at 0 ms and the flag set at 200 ms, commands use the old map until 500 ms.
  if (lk.owns_lock() && Clock::now() - lastReload_ >= kStaleReloadInterval && stale_.exchange(false)) {
    lastReload_ = Clock::now();
    if (!Reload(ctx, {})) stale_ = true;
  }
  return Map();
}

// Corrects one slot after a MOVED reply by publishing an altered copy, since other threads may be
// reading the current map. A new master is appended, which keeps the indices of the others valid.
// loads_ is left alone, because this is not a full reload.
void ClusterClient::PointSlot(int slot, const std::string& addr) {
  std::unique_lock lk(mu_);
  if (!map_) return;
  auto m = std::make_shared<SlotMap>(*map_);
  auto it = std::find(m->Masters.begin(), m->Masters.end(), addr);
  if (it == m->Masters.end()) it = m->Masters.insert(m->Masters.end(), addr);
  m->Owner[slot] = static_cast<int16_t>(it - m->Masters.begin());
  map_ = std::move(m);
}

// Returns the address as a copy, so it outlives the map it came from.
errors::Result<std::string> ClusterClient::Route(const Context& ctx, std::optional<int> slot) {
  auto m = CurrentMap(ctx);
  if (!m) return errors::Fail(m.error());
  const SlotMap& map = **m;
  if (slot && map.Owner[*slot] >= 0) return map.Masters[map.Owner[*slot]];
  // Unserved slot or no key: any master answers (with CLUSTERDOWN or MOVED
  // when it cannot serve the key itself).
  return map.Masters.front();
}

errors::Result<std::vector<RawReply>> ClusterClient::Send(const Context& ctx, std::string addr,
                                                          const std::vector<Command>& cmds, bool tx, Failure* how,
                                                          std::string* failed) {
  *how = Failure::kFinal;
  // Set after an ASK reply: the target node accepts the slot only for the command directly
  // following ASKING.
  bool asking = false;
  std::optional<RawReply> lastRedirect;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    std::vector<Command> wire;
    wire.reserve(cmds.size() + 3);
    if (asking) wire.push_back({"ASKING"});
    // Index of the first reply that belongs to the caller; the reply to ASKING before it is not
    // passed on.
    size_t first = wire.size();
    if (tx) wire.push_back({"MULTI"});
    wire.insert(wire.end(), cmds.begin(), cmds.end());
    if (tx) wire.push_back({"EXEC"});

    auto pool = Pool(addr);
    if (!pool) return errors::Fail(ErrClosed);
    auto r = pool->Roundtrip(ctx, wire, how);
    if (!r) {
      // The node may be gone (failover): have the next command reload.
      if (!Final(r.error())) stale_ = true;
      *failed = addr;
      return errors::Fail(r.error());
    }
    // From here on a failure is a reply, which ends the command.
    *how = Failure::kFinal;
    if (asking && (*r)[0].Type == RawReply::Kind::Error) return errors::Fail((*r)[0].Str);

    // In a transaction the node refuses the queued commands themselves.
    Redirect red;
    // Covers the replies to the commands themselves, without those to MULTI and EXEC. Asking with
    // a transaction of two commands sends ASKING, MULTI, c1, c2, EXEC: first is 1, from is 2 and
    // to is 4.
    size_t from = tx ? first + 1 : first, to = tx ? wire.size() - 1 : wire.size();
    for (size_t i = from; i < to && red.Type == Redirect::Kind::None; ++i) {
      red = ParseRedirect((*r)[i], addr);
      if (red.Type != Redirect::Kind::None) lastRedirect = (*r)[i];
    }
    switch (red.Type) {
      case Redirect::Kind::None:
        // For a transaction this still includes the replies to MULTI and EXEC, which Run hands to
        // TxReplies.
        return std::vector<RawReply>(r->begin() + static_cast<std::ptrdiff_t>(first), r->end());
      case Redirect::Kind::Moved:
        // MOVED is lasting, so the map is corrected now and a full reload requested, as other
        // slots may have moved too. ASK below concerns only this exchange while the slot migrates,
        // so the map stays as it is.
        PointSlot(red.Slot, red.Addr);
        stale_ = true;
        addr = red.Addr;
        asking = false;
        break;
      case Redirect::Kind::Ask:
        addr = red.Addr;
        asking = true;
        break;
    }
  }
  // Each pass that gets here saw a redirect, so lastRedirect is set; its text becomes the error
  // once the hops are used up.
  return errors::Fail(lastRedirect->Str);
}

// Runs commands that share one slot, repeating within the budget of backoff. Plain commands and
// transactions are repeated by different helpers, since a transaction is sent again as a whole.
errors::Result<std::vector<RawReply>> ClusterClient::Run(const Context& ctx, std::optional<int> slot,
                                                         const std::vector<Command>& cmds, bool tx, Backoff& backoff) {
  bool repeat = false;
  uint64_t seen = 0;
  std::string failed;
  auto attempt = [&](const std::vector<Command>& sent, Failure* how) -> errors::Result<std::vector<RawReply>> {
    // A refusal or a lost node means the map is likely out of date
    // (failover): the repeat goes by a fresh one.
    if (repeat) Refresh(ctx.WithDeadline(backoff.Until()), seen, failed);
    repeat = true;
    // Noted before routing, so that a reload finishing during the attempt makes the next Refresh
    // unnecessary.
    seen = loads_.load();
    failed.clear();
    auto addr = Route(ctx, slot);
    // Without an address nothing went out, so even a write may be tried again, unless the failure
    // is final.
    if (!addr) {
      *how = Final(addr.error()) ? Failure::kFinal : Failure::kNotSent;
      return errors::Fail(addr.error());
    }
    return Send(ctx, std::move(*addr), sent, tx, how, &failed);
  };
  if (!tx) return RepeatRefused(backoff, cmds, attempt);
  auto r = RepeatWhole(backoff, cmds, attempt);
  if (!r) return errors::Fail(r.error());
  return TxReplies(*r, 0);
}

errors::Result<RawReply> ClusterClient::Do(const Context& ctx, const Command& cmd) {
  Backoff backoff(ctx, opts_.RetryTimeout);
  auto r = Run(ctx, CommandSlot(cmd), {cmd}, false, backoff);
  if (!r) return errors::Fail(r.error());
  return std::move(r->front());
}

// Replies come back in the order of cmds. An error return does not mean that nothing ran: without
// tx, parts sent earlier may have taken effect.
errors::Result<std::vector<RawReply>> ClusterClient::DoBatch(const Context& ctx, const std::vector<Command>& cmds,
                                                             bool tx) {
  if (cmds.empty()) return std::vector<RawReply>{};
  Backoff backoff(ctx, opts_.RetryTimeout);
  if (tx) {
    std::optional<int> slot;
    for (const auto& c : cmds) {
      auto s = CommandSlot(c);
      // Commands without a key fit any slot and do not restrict the transaction.
      if (!s) continue;
      if (slot && *slot != *s) return errors::Fail("redis: the commands of a transaction must share one hash slot");
      slot = s;
    }
    return Run(ctx, slot, cmds, true, backoff);
  }

  // Split by node and send each part in one exchange. Then each command
  // that was redirected, refused for now or lost with a part that may be
  // repeated goes again on its own, routed afresh.
  std::vector<std::pair<std::string, std::vector<size_t>>> parts;
  // Keeps the indices per node so replies find their way back: if commands 0 and 2 belong to A and
  // 1 to B, the parts are A with 0, 2 and B with 1, and A's second reply goes to out[2].
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto addr = Route(ctx, CommandSlot(cmds[i]));
    if (!addr) return errors::Fail(addr.error());
    auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == *addr; });
    if (it == parts.end()) it = parts.insert(parts.end(), {std::move(*addr), {}});
    it->second.push_back(i);
  }
  std::vector<RawReply> out(cmds.size());
  // Points at the address strings in parts, which must not change from here on. An entry stays
  // null when its part was lost.
  std::vector<const std::string*> asked(cmds.size());
  std::vector<bool> again(cmds.size(), false);
  std::optional<errors::Error> lost;
  for (const auto& [addr, idx] : parts) {
    std::vector<Command> part;
    part.reserve(idx.size());
    for (size_t i : idx) part.push_back(cmds[i]);
    auto pool = Pool(addr);
    if (!pool) return errors::Fail(ErrClosed);
    Failure how = Failure::kFinal;
    auto r = pool->Roundtrip(ctx, part, &how);
    if (!r) {
      if (Final(r.error())) return errors::Fail(r.error());
      stale_ = true;
      // When the part may have been carried out and is not fit to be repeated, the whole batch
      // fails rather than risk running a command twice.
      if (!MayRepeat(how, part)) return errors::Fail(r.error());
      lost = r.error();
      for (size_t i : idx) again[i] = true;
      continue;
    }
    for (size_t k = 0; k < idx.size(); ++k) {
      out[idx[k]] = std::move((*r)[k]);
      asked[idx[k]] = &addr;
      if (TransientReply(out[idx[k]])) again[idx[k]] = true;
    }
  }
  if (std::find(again.begin(), again.end(), true) != again.end()) {
    // One wait and one reload serve all commands to be repeated. When no budget is left, a lost
    // part fails the batch, because its commands have no replies to return.
    if (!backoff.Wait()) {
      if (lost) return errors::Fail(*lost);
      // The refusals stand as the replies.
      std::fill(again.begin(), again.end(), false);
    } else {
      Refresh(ctx.WithDeadline(backoff.Until()), loads_.load(), {});
    }
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    // Must be tested before asked[i] is read, which is null for a command of a lost part.
    if (!again[i]) {
      auto red = ParseRedirect(out[i], *asked[i]);
      if (red.Type == Redirect::Kind::None) continue;
      if (red.Type == Redirect::Kind::Moved) {
        PointSlot(red.Slot, red.Addr);
        stale_ = true;
      }
    }
    // After MOVED the corrected map leads straight to the new owner. After ASK the old owner is
    // asked again, and Send follows its redirect with ASKING. All these runs share one backoff, so
    // the time limit holds for the batch, not per command.
    auto r = Run(ctx, CommandSlot(cmds[i]), {cmds[i]}, false, backoff);
    if (!r) return errors::Fail(r.error());
    out[i] = std::move(r->front());
  }
  return out;
}

// Loads the map if there is none yet, then asks one master. It is not repeated on failure, so a
// wrong address or password shows at once.
errors::Status ClusterClient::Ping(const Context& ctx) {
  auto m = CurrentMap(ctx);
  if (!m) return errors::Fail(m.error());
  Failure how;
  std::string failed;
  auto r = Send(ctx, (*m)->Masters.front(), {{"PING"}}, false, &how, &failed);
  if (!r) return errors::Fail(r.error());
  if (r->front().Type == RawReply::Kind::Error) return errors::Fail(r->front().Str);
  return errors::Ok();
}

errors::Status ClusterClient::Close() {
  std::map<std::string, std::shared_ptr<ConnectionPool>> pools;
  {
    std::unique_lock lk(mu_);
    if (closed_) return errors::Fail(ErrClosed);
    closed_ = true;
    // The copy is complete, as Pool adds none once closed_ is set. Closing then happens outside
    // mu_, so it does not hold up other threads, which get ErrClosed from now on.
    pools = pools_;
  }
  for (auto& [_, p] : pools) (void)p->Close();
  return errors::Ok();
}

}  // namespace svc::redisdb
