// The Redis client against one real redis-server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/redisdb/client.h"
#include "service/redisdb/executor.h"
#include "service/redisdb/redis_client.h"
#include "service/redisdb/redis_cluster.h"
#include "support/redis_fixture.h"

#include "service/logger/logger.h"

namespace svc::redisdb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const Context bg = Context::Background();

// A listener that accepts connections (through the kernel's backlog) and
// never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
      throw std::runtime_error("silent server: cannot listen");
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string ClosedAddr() { return "127.0.0.1:" + std::to_string(test::FreePort()); }

class SingleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::RedisServer::Start();
    auto r = NewRedisDB(config::Redis{"single", {server_->addr()}, "", 4});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    client_ = r->first;
    cleanup_ = r->second;
  }
  void TearDown() override {
    if (cleanup_) cleanup_();
  }

  std::unique_ptr<test::RedisServer> server_;
  std::shared_ptr<Client> client_;
  Cleanup cleanup_;
};

TEST_F(SingleTest, StringOperations) {
  auto set = client_->Set(bg, "plain", "v 1\n\xE4\xB8\xAD", 0ms);
  ASSERT_TRUE(set.ok()) << set.err->Text();
  EXPECT_EQ(set.value, "OK");
  EXPECT_EQ(server_->Cli({"TTL", "plain"}), "-1");
  auto get = client_->Get(bg, "plain");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get.value, "v 1\n\xE4\xB8\xAD");

  // Binary-safe keys and values.
  std::string bin("a\0b", 3);
  ASSERT_TRUE(client_->Set(bg, bin, bin, 0ms).ok());
  EXPECT_EQ(client_->Get(bg, bin).value, bin);

  ASSERT_TRUE(client_->Set(bg, "expiring", "x", 60s).ok());
  int64_t pttl = std::stoll(server_->Cli({"PTTL", "expiring"}));
  EXPECT_GT(pttl, 50'000);
  EXPECT_LE(pttl, 60'000);

  auto nx = client_->SetNX(bg, "nx", "first", 0ms);
  ASSERT_TRUE(nx.ok());
  EXPECT_TRUE(nx.value);
  EXPECT_EQ(server_->Cli({"TTL", "nx"}), "-1");
  nx = client_->SetNX(bg, "nx", "second", 0ms);
  ASSERT_TRUE(nx.ok());
  EXPECT_FALSE(nx.value);
  // With an expiration an existing key is "not created", not a failure.
  nx = client_->SetNX(bg, "nx", "third", 30s);
  ASSERT_TRUE(nx.ok()) << nx.err->Text();
  EXPECT_FALSE(nx.value);
  nx = client_->SetNX(bg, "nx2", "v", 30s);
  ASSERT_TRUE(nx.ok());
  EXPECT_TRUE(nx.value);
  EXPECT_GT(std::stoll(server_->Cli({"PTTL", "nx2"})), 20'000);
  EXPECT_EQ(server_->Cli({"GET", "nx"}), "first");

  auto ex = client_->Exists(bg, {"plain", "nx", "missing", "plain"});
  ASSERT_TRUE(ex.ok());
  EXPECT_EQ(ex.value, 3);
  auto del = client_->Del(bg, {"plain", "nx", "missing"});
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del.value, 2);
  EXPECT_EQ(server_->Cli({"EXISTS", "plain", "nx"}), "0");
}

TEST_F(SingleTest, HashOperations) {
  auto hset = client_->HSet(bg, "authToken", {{"p1", "t1"}, {"p2", "t2"}});
  ASSERT_TRUE(hset.ok()) << hset.err->Text();
  EXPECT_EQ(hset.value, 2);
  hset = client_->HSet(bg, "authToken", {{"p2", "t2b"}, {"p3", "t3"}});
  EXPECT_EQ(hset.value, 1);
  EXPECT_EQ(server_->Cli({"HGET", "authToken", "p2"}), "t2b");

  auto hget = client_->HGet(bg, "authToken", "p1");
  ASSERT_TRUE(hget.ok());
  EXPECT_EQ(hget.value, "t1");

  auto hm = client_->HMGet(bg, "authToken", {"p3", "absent", "p1"});
  ASSERT_TRUE(hm.ok());
  ASSERT_EQ(hm.value.size(), 3u);
  EXPECT_EQ(hm.value[0], "t3");
  EXPECT_EQ(hm.value[1], std::nullopt);
  EXPECT_EQ(hm.value[2], "t1");

  auto hmset = client_->HMSet(bg, "h2", {{"a", "1"}, {"b", ""}});
  ASSERT_TRUE(hmset.ok());
  EXPECT_TRUE(hmset.value);

  auto nx = client_->HSetNX(bg, "h2", "a", "changed");
  ASSERT_TRUE(nx.ok());
  EXPECT_FALSE(nx.value);
  nx = client_->HSetNX(bg, "h2", "c", "3");
  EXPECT_TRUE(nx.value);

  auto all = client_->HGetAll(bg, "h2");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", "3"}}));
  auto none = client_->HGetAll(bg, "no-such-hash");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());

  auto hdel = client_->HDel(bg, "h2", {"a", "zz", "c"});
  ASSERT_TRUE(hdel.ok());
  EXPECT_EQ(hdel.value, 2);
  EXPECT_EQ(server_->Cli({"HKEYS", "h2"}), "b");
}

TEST_F(SingleTest, NilReplyIsTheSentinelAndOtherErrorsAreNot) {
  ASSERT_TRUE(client_->HSet(bg, "authToken", {{"p1", "t1"}}).ok());
  for (auto reply : {client_->HGet(bg, "authToken", "other"), client_->HGet(bg, "nohash", "p1"),
                     client_->Get(bg, "nokey")}) {
    ASSERT_TRUE(reply.err.has_value());
    EXPECT_TRUE(reply.err->Is(Nil));
    EXPECT_EQ(reply.err->Text(), "redis: nil");
    EXPECT_EQ(reply.value, "");
  }
  // A real failure with the same shape is told apart by identity.
  auto wrong = client_->Get(bg, "authToken");
  ASSERT_TRUE(wrong.err.has_value());
  EXPECT_FALSE(wrong.err->Is(Nil));
  EXPECT_THAT(wrong.err->Text(), StartsWith("WRONGTYPE"));
  EXPECT_FALSE(errors::Error("redis: nil").Is(Nil));
}

TEST_F(SingleTest, Pipelines) {
  auto p = client_->Pipeline();
  p->Do({"SET", "k1", "v1"});
  p->Do({"INCR", "counter"});
  p->Do({"HGET", "k1", "f"});  // WRONGTYPE: a reply, not a failure
  p->Do({"GET", "k1"});
  auto r = p->Exec(bg);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].str, "OK");
  EXPECT_EQ((*r)[1].kind, RawReply::Kind::Integer);
  EXPECT_EQ((*r)[1].integer, 1);
  EXPECT_EQ((*r)[2].kind, RawReply::Kind::Error);
  EXPECT_EQ((*r)[3].str, "v1");
  // Exec empties the queue.
  auto again = p->Exec(bg);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());

  auto tx = client_->TxPipeline();
  tx->Do({"INCR", "counter"});
  tx->Do({"HSET", "h", "f", "v"});
  auto t = tx->Exec(bg);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  ASSERT_EQ(t->size(), 2u);  // EXEC's replies, not MULTI's or QUEUED
  EXPECT_EQ((*t)[0].integer, 2);
  EXPECT_EQ((*t)[1].integer, 1);

  // A command refused while queuing aborts the whole transaction.
  tx->Do({"INCR", "counter"});
  tx->Do({"HSET", "h"});
  t = tx->Exec(bg);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().Text(), HasSubstr("wrong number of arguments"));
  EXPECT_EQ(server_->Cli({"GET", "counter"}), "2");

  // Pipelines are per caller: another one does not see the first's queue.
  auto p1 = client_->Pipeline();
  auto p2 = client_->Pipeline();
  p1->Do({"SET", "a", "1"});
  auto r2 = p2->Exec(bg);
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(r2->empty());
}

TEST_F(SingleTest, ConnectionsAreReopenedAfterTheServerDropsThem) {
  ASSERT_TRUE(client_->Set(bg, "k", "v", 0ms).ok());
  // Every client connection of the server is killed (the pool's idle ones
  // included); the next command still succeeds on a fresh connection.
  server_->Cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  auto g = client_->Get(bg, "k");
  ASSERT_TRUE(g.ok()) << g.err->Text();
  EXPECT_EQ(g.value, "v");

  // A restarted server (data not kept) is reached again as well.
  server_->Restart();
  auto miss = client_->Get(bg, "k");
  ASSERT_TRUE(miss.err.has_value());
  EXPECT_TRUE(miss.err->Is(Nil)) << miss.err->Text();

  // While the server is down, commands fail with an error and do not hang.
  server_->Stop();
  auto down = client_->Get(bg, "k");
  ASSERT_TRUE(down.err.has_value());
  EXPECT_FALSE(down.err->Is(Nil));
  EXPECT_THAT(down.err->Text(), HasSubstr(server_->addr()));
}

TEST_F(SingleTest, CleanupClosesConnectionsAndLogsASecondClose) {
  // Use a few connections at once so that more than one is pooled.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) (void)client_->HGet(bg, "h", "f");
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_GE(std::stoi(server_->Info("clients", "connected_clients")), 2);  // pool + redis-cli
  cleanup_();
  // Only redis-cli's own connection remains (closing is asynchronous on the
  // server side, so wait for it).
  for (int i = 0; i < 200 && server_->Info("clients", "connected_clients") != "1"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->Info("clients", "connected_clients"), "1");

  auto after = client_->Get(bg, "k");
  ASSERT_TRUE(after.err.has_value());
  EXPECT_EQ(after.err->Text(), "redis: client is closed");

  std::vector<std::string> lines;
  logger::SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  cleanup_();
  logger::SetOutputStderr();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("redis close error: redis: client is closed"));
  cleanup_ = nullptr;
}

TEST(SingleConfigTest, PoolSizeZeroUsesTheDefaultAndPoolSizeBoundsConnections) {
  auto server = test::RedisServer::Start();
  auto r = NewRedisDB(config::Redis{"", {server->addr()}, "", 0});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto* single = dynamic_cast<RedisClient*>(r->first.get());
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->Client->options().pool_size, 0);
  EXPECT_EQ(single->Client->pool().size(), DefaultPoolSize());
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(DefaultPoolSize(), 10 * static_cast<int64_t>(hw));
  r->second();

  // Eight callers share two connections.
  auto b = NewRedisDB(config::Redis{"single", {server->addr()}, "", 2});
  ASSERT_TRUE(b.has_value());
  auto client = b->first;
  ASSERT_TRUE(client->HSet(bg, "h", {{"f", "v"}}).ok());
  std::atomic<int> good{0};
  std::atomic<int> peak{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        auto g = client->HGet(bg, "h", "f");
        if (g.ok() && g.value == "v") ++good;
        int open = static_cast<int>(dynamic_cast<RedisClient&>(*client).Client->pool().open());
        int p = peak.load();
        while (open > p && !peak.compare_exchange_weak(p, open)) {
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 800);
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(server->Info("clients", "connected_clients"), "3");  // two pooled + redis-cli
  b->second();
}

TEST(SingleConfigTest, OnlyTheFirstAddressIsUsed) {
  auto server = test::RedisServer::Start();
  std::string closed = ClosedAddr();

  auto r = NewRedisDB(config::Redis{"single", {server->addr(), closed}, "", 0});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->first->Set(bg, "k", "v", 0ms).ok());
  EXPECT_EQ(server->Cli({"GET", "k"}), "v");
  r->second();

  auto bad = NewRedisDB(config::Redis{"single", {closed, server->addr()}, "", 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "Redis客户端Ping错误: dial tcp " + closed + ": Connection refused");
}

TEST(SingleConfigTest, PingFailures) {
  std::string closed = ClosedAddr();
  auto r = NewRedisDB(config::Redis{"single", {closed}, "", 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Redis客户端Ping错误: dial tcp " + closed + ": Connection refused");

  r = NewRedisDB(config::Redis{"cluster", {closed}, "", 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Redis客户端Ping错误: dial tcp " + closed + ": Connection refused");

  // A cluster client pointed at a plain server fails at start-up with the
  // server's own words.
  auto server = test::RedisServer::Start();
  r = NewRedisDB(config::Redis{"CLUSTER", {server->addr()}, "", 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Redis客户端Ping错误: ERR This instance has cluster support disabled");

  r = NewRedisDB(config::Redis{"single", {}, "", 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("Redis客户端Ping错误: "));
}

TEST(SingleConfigTest, Password) {
  const std::string secret = "s3cr3t-Pa55";
  test::RedisServer::Options opts;
  opts.password = secret;
  auto server = test::RedisServer::Start(opts);

  auto ok = NewRedisDB(config::Redis{"single", {server->addr()}, secret, 0});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  ASSERT_TRUE(ok->first->HSet(bg, "authToken", {{"p", "t"}}).ok());
  EXPECT_EQ(ok->first->HGet(bg, "authToken", "p").value, "t");
  ok->second();

  auto wrong = NewRedisDB(config::Redis{"single", {server->addr()}, "not-" + secret, 0});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().Text(), StartsWith("Redis客户端Ping错误: WRONGPASS"));
  EXPECT_THAT(wrong.error().Verbose(), Not(HasSubstr(secret)));

  auto none = NewRedisDB(config::Redis{"single", {server->addr()}, "", 0});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "Redis客户端Ping错误: NOAUTH Authentication required.");

  // A password sent to a server without one is an error too; the text
  // names no password.
  auto open = test::RedisServer::Start();
  auto extra = NewRedisDB(config::Redis{"single", {open->addr()}, secret, 0});
  ASSERT_FALSE(extra.has_value());
  EXPECT_THAT(extra.error().Verbose(), Not(HasSubstr(secret)));
}

TEST(SingleDeadlineTest, ContextDeadlineBoundsEachStep) {
  SilentServer silent;
  PoolOptions o;
  o.addr = silent.addr();
  ServerClient c(o);

  // The connection opens (the kernel accepts it) but no reply ever comes:
  // the context's deadline, far below the 10 s read time-out, ends the wait.
  auto st = c.Ping(bg.WithTimeout(200ms));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "redis " + silent.addr() + ": i/o timeout");
  // The timed-out connection is not handed out again.
  EXPECT_EQ(c.pool().open(), 0);

  auto expired = c.Do(bg.WithTimeout(-1ms), {"PING"});
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().Is(ErrDeadline));
  EXPECT_EQ(expired.error().Text(), "context deadline exceeded");

  auto cancelled = bg.WithCancel();
  cancelled.Cancel();
  auto cr = c.Do(cancelled, {"PING"});
  ASSERT_FALSE(cr.has_value());
  EXPECT_EQ(cr.error().Text(), "context canceled");
}

}  // namespace
}  // namespace svc::redisdb
