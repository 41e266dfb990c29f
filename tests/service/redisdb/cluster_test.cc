// The Redis client against a real three-master cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "service/redisdb/client.h"
#include "service/redisdb/internal/cluster_client.h"
#include "service/redisdb/internal/redis_client.h"
#include "service/redisdb/internal/redis_cluster.h"
#include "support/redis_fixture.h"

namespace svc::redisdb {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const Context bg = Context::Background();

int ErrorCount(const test::RedisServer& s, const std::string& kind) {
  std::string v = s.Info("errorstats", "errorstat_" + kind);  // "count=N"
  return v.empty() ? 0 : std::stoi(v.substr(v.find('=') + 1));
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = test::RedisCluster::Start();
    auto r = NewRedisDB(Options{"cluster", {cluster_->nodes[0]->addr()}, "", 4});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    client_ = *r;
    cc_ = dynamic_cast<RedisClusterClient*>(client_.get());
    ASSERT_NE(cc_, nullptr);
  }

  // A key (with the given prefix) whose slot is served by node `node`.
  std::string KeyOn(int node, const std::string& prefix = "key") {
    for (int i = 0;; ++i) {
      std::string k = prefix + std::to_string(i);
      if (cluster_->OwnerOf(KeySlot(k)) == node) return k;
    }
  }

  // Moves `key` into the slot's importing node by hand: the slot is left
  // migrating from `from` to `to`.
  void StartMigration(int slot, int from, int to, const std::vector<std::string>& keys) {
    auto& src = *cluster_->nodes[from];
    auto& dst = *cluster_->nodes[to];
    ASSERT_EQ(dst.Cli({"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", cluster_->NodeId(from)}), "OK");
    ASSERT_EQ(src.Cli({"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", cluster_->NodeId(to)}), "OK");
    for (const auto& k : keys) {
      ASSERT_EQ(src.Cli({"MIGRATE", "127.0.0.1", std::to_string(dst.port()), k, "0", "5000"}), "OK");
    }
  }
  void FinishMigration(int slot, int to) {
    for (auto& n : cluster_->nodes) {
      ASSERT_EQ(n->Cli({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", cluster_->NodeId(to)}), "OK");
    }
  }

  std::unique_ptr<test::RedisCluster> cluster_;
  std::shared_ptr<Client> client_;
  RedisClusterClient* cc_ = nullptr;
};

TEST_F(ClusterTest, KeySlotsAgreeWithTheServer) {
  for (std::string k : {"foo", "{user1000}.following", "{}user", "{user", "a{}b{c}", "x{y}}z", "\xE4\xB8\xAD"}) {
    EXPECT_EQ(std::to_string(KeySlot(k)), cluster_->nodes[0]->Cli({"CLUSTER", "KEYSLOT", k})) << k;
  }
}

TEST_F(ClusterTest, OperationsReachEveryNode) {
  // Seeded with one node only, the client still serves keys of all three.
  for (int node = 0; node < 3; ++node) {
    std::string k = KeyOn(node);
    ASSERT_TRUE(client_->Set(bg, k, "v" + std::to_string(node), 0ms).has_value()) << k;
    EXPECT_EQ(cluster_->nodes[node]->Cli({"GET", k}), "v" + std::to_string(node));
    EXPECT_EQ(client_->Get(bg, k).value(), "v" + std::to_string(node));

    std::string h = KeyOn(node, "hash");
    ASSERT_EQ(client_->HSet(bg, h, {{"f", "1"}, {"g", "2"}}).value(), 2);
    EXPECT_EQ(client_->HGet(bg, h, "g").value(), "2");
    auto missing = client_->HGet(bg, h, "missing");
    ASSERT_TRUE(missing.has_value()) << missing.error().Text();
    EXPECT_EQ(*missing, std::nullopt);
    EXPECT_EQ(client_->HGetAll(bg, h).value().size(), 2u);
  }
  EXPECT_EQ(cc_->Cluster().Nodes().size(), 3u);

  // Multi-key commands within one slot (hash tags) work; across slots the
  // server's refusal is passed on.
  ASSERT_TRUE(client_->Set(bg, "{t}a", "1", 0ms).has_value());
  ASSERT_TRUE(client_->Set(bg, "{t}b", "2", 0ms).has_value());
  EXPECT_EQ(client_->Exists(bg, {"{t}a", "{t}b", "{t}c"}).value(), 2);
  EXPECT_EQ(client_->Del(bg, {"{t}a", "{t}b"}).value(), 2);
  auto cross = client_->Del(bg, {KeyOn(0), KeyOn(1)});
  ASSERT_FALSE(cross.has_value());
  EXPECT_THAT(cross.error().Text(), StartsWith("CROSSSLOT"));
}

TEST_F(ClusterTest, PipelinesAcrossNodesAndTransactionsWithinOneSlot) {
  auto p = client_->Pipeline();
  std::vector<std::string> keys{KeyOn(0), KeyOn(1), KeyOn(2), KeyOn(1, "other")};
  for (const auto& k : keys) p->Do({"SET", k, "val-" + k});
  for (const auto& k : keys) p->Do({"GET", k});
  auto r = p->Exec(bg);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 8u);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ((*r)[i].Str, "OK");
    EXPECT_EQ((*r)[keys.size() + i].Str, "val-" + keys[i]);
  }

  auto tx = client_->TxPipeline();
  tx->Do({"HSET", "{acct}h", "f", "v"});
  tx->Do({"INCR", "{acct}n"});
  auto t = tx->Exec(bg);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[1].Integer, 1);

  tx->Do({"INCR", KeyOn(0)});
  tx->Do({"INCR", KeyOn(1)});
  t = tx->Exec(bg);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().Text(), HasSubstr("hash slot"));
}

TEST_F(ClusterTest, MovedSlotIsFollowedAndTheMapRefreshed) {
  std::string key = KeyOn(0);
  int slot = KeySlot(key);
  ASSERT_TRUE(client_->HSet(bg, key, {{"p", "token"}}).has_value());
  ASSERT_EQ(cc_->Cluster().SlotOwner(slot), cluster_->nodes[0]->addr());

  StartMigration(slot, 0, 1, {key});
  FinishMigration(slot, 1);
  int moved_before = ErrorCount(*cluster_->nodes[0], "MOVED");

  // The client's map still names node 0; node 0 answers MOVED.
  auto g = client_->HGet(bg, key, "p");
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(*g, "token");
  EXPECT_EQ(ErrorCount(*cluster_->nodes[0], "MOVED"), moved_before + 1);
  EXPECT_EQ(cc_->Cluster().SlotOwner(slot), cluster_->nodes[1]->addr());

  // Later commands go straight to the new owner.
  ASSERT_TRUE(client_->HGet(bg, key, "p").has_value());
  EXPECT_EQ(ErrorCount(*cluster_->nodes[0], "MOVED"), moved_before + 1);

  // A transaction refused with MOVED while queuing is sent again, whole, to
  // the new owner.
  std::string other = KeyOn(0, "tx");
  int other_slot = KeySlot(other);
  ASSERT_NE(other_slot, slot);
  ASSERT_TRUE(client_->HSet(bg, other, {{"n", "1"}}).has_value());
  // The first MOVED left the map marked for a reload, which a command makes
  // once the reload interval has passed. Have it happen now, before the
  // second migration, so the transaction meets a map that is out of date.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(client_->HGet(bg, other, "n").has_value());
  ASSERT_EQ(cc_->Cluster().SlotOwner(other_slot), cluster_->nodes[0]->addr());
  StartMigration(other_slot, 0, 2, {other});
  FinishMigration(other_slot, 2);
  moved_before = ErrorCount(*cluster_->nodes[0], "MOVED");
  auto tx = client_->TxPipeline();
  tx->Do({"HINCRBY", other, "n", "5"});
  tx->Do({"HGET", other, "n"});
  auto t = tx->Exec(bg);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[1].Str, "6");
  EXPECT_GT(ErrorCount(*cluster_->nodes[0], "MOVED"), moved_before);
  EXPECT_EQ(cluster_->nodes[2]->Cli({"HGET", other, "n"}), "6");

  // A single-server client on node 0 sees the redirection as an error.
  auto single = NewRedisDB(Options{"single", {cluster_->nodes[0]->addr()}, "", 1});
  ASSERT_TRUE(single.has_value());
  auto raw = (*single)->HGet(bg, key, "p");
  ASSERT_FALSE(raw.has_value());
  EXPECT_THAT(raw.error().Text(), StartsWith("MOVED " + std::to_string(slot)));
}

TEST_F(ClusterTest, SlotInMigrationIsAskedOfTheImportingNode) {
  // Two keys of one slot (same hash tag) on node 2.
  std::string tag = KeyOn(2, "mig");
  std::string moved = "{" + tag + "}moved", stays = "{" + tag + "}stays";
  int slot = KeySlot(tag);
  ASSERT_EQ(KeySlot(moved), slot);
  ASSERT_EQ(KeySlot(stays), slot);
  ASSERT_TRUE(client_->Set(bg, moved, "moved-value", 0ms).has_value());
  ASSERT_TRUE(client_->Set(bg, stays, "stays-value", 0ms).has_value());

  StartMigration(slot, 2, 0, {moved});
  int ask_before = ErrorCount(*cluster_->nodes[2], "ASK");

  auto g = client_->Get(bg, moved);
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(*g, "moved-value");
  EXPECT_EQ(ErrorCount(*cluster_->nodes[2], "ASK"), ask_before + 1);
  // ASK is a one-off: the map keeps node 2 as the owner.
  EXPECT_EQ(cc_->Cluster().SlotOwner(slot), cluster_->nodes[2]->addr());

  auto s = client_->Get(bg, stays);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "stays-value");
  EXPECT_EQ(ErrorCount(*cluster_->nodes[2], "ASK"), ask_before + 1);

  // Pipelined commands follow the redirection too.
  auto p = client_->Pipeline();
  p->Do({"GET", moved});
  p->Do({"GET", stays});
  auto r = p->Exec(bg);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)[0].Str, "moved-value");
  EXPECT_EQ((*r)[1].Str, "stays-value");
}

TEST_F(ClusterTest, FailedNodeConnectionsAreReopened) {
  std::string key = KeyOn(1);
  ASSERT_TRUE(client_->Set(bg, key, "v", 0ms).has_value());
  cluster_->nodes[1]->Cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  auto g = client_->Get(bg, key);
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(*g, "v");
}

TEST_F(ClusterTest, TypeSelectsTheMode) {
  struct Case {
    std::string type;
    bool cluster;
  } cases[] = {{"cluster", true},   {"Cluster", true}, {"CLUSTER", true}, {"clu\u017Fter", true},
               {"CLUSTER ", false}, {"single", false}, {"", false}};
  std::string elsewhere = KeyOn(1);
  ASSERT_TRUE(client_->Set(bg, elsewhere, "x", 0ms).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE("type \"" + c.type + "\"");
    auto r = NewRedisDB(Options{c.type, {cluster_->nodes[0]->addr()}, "", 1});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(dynamic_cast<RedisClusterClient*>(r->get()) != nullptr, c.cluster);
    EXPECT_EQ(dynamic_cast<RedisClient*>(r->get()) != nullptr, !c.cluster);
    // Only the cluster client reaches a key that node 0 does not serve.
    EXPECT_EQ((*r)->Get(bg, elsewhere).has_value(), c.cluster);
  }
}

TEST_F(ClusterTest, ConcurrentCallersShareNodePools) {
  std::vector<std::string> keys{KeyOn(0), KeyOn(1), KeyOn(2)};
  for (const auto& k : keys) ASSERT_TRUE(client_->HSet(bg, k, {{"f", k}}).has_value());
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int n = 0; n < 150; ++n) {
        const auto& k = keys[(i + n) % 3];
        auto g = client_->HGet(bg, k, "f");
        if (g.has_value() && *g == k) ++good;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 8 * 150);
  // Pool size 4 per node: redis-cli's connection plus at most four.
  for (auto& n : cluster_->nodes) EXPECT_LE(std::stoi(n->Info("clients", "connected_clients")), 5);
}

}  // namespace
}  // namespace svc::redisdb
