// Commands repeated across a failover, a restart and a server that does not
// answer; and the failures that are never repeated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "service/redisdb/client.h"
#include "service/redisdb/internal/cluster_client.h"
#include "service/redisdb/internal/redis_cluster.h"
#include "support/redis_fixture.h"

namespace svc::redisdb {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Context bg = Context::Background();

// Count of a server statistic of the form "calls=N,..." or "count=N".
int Stat(const test::RedisServer& s, const std::string& section, const std::string& field) {
  std::string v = s.Info(section, field);
  if (v.empty()) return 0;
  auto eq = v.find('=');
  return std::stoi(v.substr(eq + 1));
}

struct ReadLog {
  int reads = 0;
  std::vector<std::string> failures;  // "after 123 ms: <text>"
  Clock::duration slowest{};
};

// Reads field "p" of the hash "authToken" from four threads without pause,
// runs `disrupt` meanwhile and goes on until 6 s after it began; what the
// reads started in those 6 s saw.
ReadLog ReadsAcross(Client& client, const std::function<void()>& disrupt) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> since{std::numeric_limits<int64_t>::max()};  // disrupt's start, in clock ticks
  std::mutex mu;
  ReadLog log;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      while (!stop) {
        auto start = Clock::now();
        auto r = client.HGet(bg, "authToken", "p");
        auto took = Clock::now() - start;
        auto from = Clock::time_point(Clock::duration(since.load()));
        if (start < from) continue;
        std::lock_guard lk(mu);
        ++log.reads;
        log.slowest = std::max(log.slowest, took);
        if (!r || *r != "token") {
          auto at = std::chrono::duration_cast<std::chrono::milliseconds>(start - from).count();
          log.failures.push_back("after " + std::to_string(at) + " ms: " + (r ? r->value_or("nil") : r.error().Text()));
        }
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  auto begin = Clock::now();
  since = begin.time_since_epoch().count();
  disrupt();
  std::this_thread::sleep_until(begin + 6s);
  stop = true;
  for (auto& t : ts) t.join();
  return log;
}

void Report(const std::string& what, const ReadLog& log) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(log.slowest).count();
  std::printf("[ figures  ] %s: %d reads, %zu failed, slowest %lld ms\n", what.c_str(), log.reads, log.failures.size(),
              static_cast<long long>(ms));
  ::testing::Test::RecordProperty(what + " slowest ms", std::to_string(ms));
}

TEST(RetryTest, ReadsRideOutTheFailoverOfTheirMaster) {
  struct Case {
    std::string name;
    std::chrono::milliseconds retryTimeout;
    bool allSucceed;
  } cases[] = {
      {"retries on", 5000ms, true},
      // Off, the reads that meet the dead master fail: the retries above are
      // what carried them.
      {"retries off", 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cluster = test::RedisCluster::Start({.masters = 3, .replicas = true, .nodeTimeoutMs = 1000});
    Options o{"cluster", cluster->Addrs(), "", 4};
    o.RetryTimeout = c.retryTimeout;
    auto client = NewRedisDB(o);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    ASSERT_TRUE((*client)->HSet(bg, "authToken", {{"p", "token"}}).has_value());
    int slot = KeySlot("authToken");
    int master = cluster->OwnerOf(slot);
    ASSERT_GE(master, 0);
    cluster->WaitReplicated();

    ReadLog log = ReadsAcross(**client, [&] { cluster->nodes[master]->Kill(); });
    Report("failover, " + c.name, log);
    int owner = cluster->OwnerOf(slot);
    EXPECT_NE(owner, master);
    EXPECT_GE(owner, 0);
    if (c.allSucceed) {
      EXPECT_GT(log.reads, 0);
      EXPECT_THAT(log.failures, ::testing::IsEmpty());
      auto& cc = dynamic_cast<RedisClusterClient&>(**client).Cluster();
      EXPECT_EQ(cc.SlotOwner(slot), cluster->nodes[owner]->addr());
    } else {
      ASSERT_THAT(log.failures, ::testing::Not(::testing::IsEmpty()));
      EXPECT_THAT(log.failures.front(), HasSubstr(cluster->nodes[master]->addr()));
    }
  }
}

TEST(RetryTest, ReadsRideOutARestartOfTheServer) {
  // The append-only file keeps the hash across the kill.
  test::RedisServer::Options so;
  so.extra = {"--appendonly", "yes"};
  auto server = test::RedisServer::Start(so);
  auto client = NewRedisDB(Options{"single", {server->addr()}, "", 4});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  ASSERT_TRUE((*client)->HSet(bg, "authToken", {{"p", "token"}}).has_value());

  ReadLog log = ReadsAcross(**client, [&] {
    server->Kill();
    std::this_thread::sleep_for(1500ms);
    server->Relaunch();
  });
  Report("restart", log);
  EXPECT_GT(log.reads, 0);
  EXPECT_THAT(log.failures, ::testing::IsEmpty());
}

// One command against a server that is disrupted just before it is sent:
// whether the command is repeated, and what the server counted.
TEST(RetryTest, OnlyWhatProvablyDidNotRunIsRepeated) {
  struct Case {
    std::string name;
    std::chrono::milliseconds retryTimeout;
    std::chrono::milliseconds readTimeout;
    // Done to the server before the command; a thread it leaves running is
    // joined after the command.
    std::function<std::thread(test::RedisServer&)> disrupt;
    std::vector<std::string> command;
    std::string error;  // prefix of the failure's text; empty: the command succeeds
    std::string stat;   // an INFO field counted afterwards ...
    int count;          // ... and its count
  };
  // Down for a second: the pooled connection is dead, new ones are refused
  // until the server is back (with fresh statistics).
  auto restart = [](test::RedisServer& s) {
    s.Kill();
    return std::thread([&s] {
      std::this_thread::sleep_for(1s);
      s.Relaunch();
    });
  };
  auto pause = [](std::string what) {
    return [what](test::RedisServer& s) {
      s.Cli({"CLIENT", "PAUSE", "700", what});
      return std::thread();
    };
  };
  auto newPassword = [](test::RedisServer& s) {
    s.Cli({"CONFIG", "SET", "requirepass", "changed"});
    s.SetPassword("changed");
    s.Cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    return std::thread();
  };
  Case cases[] = {
      {"restart, read", 5000ms, 10000ms, restart, {"GET", "n"}, "", "cmdstat_get", 1},
      // Refused connections never carried it: a write is safe to repeat.
      {"restart, write", 5000ms, 10000ms, restart, {"INCR", "n"}, "", "cmdstat_incr", 1},
      {"restart, retries off", 0ms, 10000ms, restart, {"GET", "n"}, "dial tcp ", "cmdstat_get", 0},
      // No answer within the read time-out: a read is sent again, a write
      // (which may have run) is not.
      {"no answer, read", 5000ms, 200ms, pause("ALL"), {"GET", "n"}, "", "cmdstat_get", 1},
      {"no answer, write", 5000ms, 200ms, pause("WRITE"), {"INCR", "n"}, "redis ", "cmdstat_incr", 0},
      {"wrong password", 5000ms, 10000ms, newPassword, {"GET", "n"}, "WRONGPASS", "errorstat_WRONGPASS", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RedisServer::Options so;
    so.password = "secret";
    auto server = test::RedisServer::Start(so);
    Options o{"single", {server->addr()}, "secret", 1};
    o.RetryTimeout = c.retryTimeout;
    o.ReadTimeout = c.readTimeout;
    auto client = NewRedisDB(o);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    std::thread pending = c.disrupt(*server);
    auto r = (*client)->Pipeline();
    r->Do(c.command);
    auto replies = r->Exec(bg);
    if (pending.joinable()) pending.join();
    if (c.error.empty()) {
      ASSERT_TRUE(replies.has_value()) << replies.error().Text();
      EXPECT_NE(replies->front().Type, RawReply::Kind::Error) << replies->front().Str;
    } else {
      ASSERT_FALSE(replies.has_value());
      EXPECT_THAT(replies.error().Text(), StartsWith(c.error));
    }
    // INFO waits for a pause to end.
    EXPECT_EQ(Stat(*server, "all", c.stat), c.count);
  }
}

}  // namespace
}  // namespace svc::redisdb
