// The Redis client against one real redis-server.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "service/base/posix.h"
#include "service/logger/logger.h"
#include "service/redisdb/client.h"
#include "service/redisdb/internal/executor.h"
#include "service/redisdb/internal/redis_client.h"
#include "service/redisdb/internal/redis_cluster.h"
#include "support/redis_fixture.h"

namespace svc::redisdb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Parent of the contexts used in these tests; a test that needs a time limit or a cancellation
// derives one from it with WithTimeout or WithCancel.
const Context bg = Context::Background();

// A listener that accepts connections (through the kernel's backlog) and
// never answers.
class SilentServer {
 public:
  SilentServer() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one, so no fixed
    // port can clash with another process.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The checks short-circuit in the order the calls depend on each other: bind needs a valid
    // socket and listen a bound one. With listen done here, a client can connect as soon as the
    // constructor returns, though accept is never called.
    if (!fd_ || bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_.Get(), 16) != 0) {
      throw std::runtime_error("silent server: cannot listen");
    }
    socklen_t len = sizeof a;
    // Reads back the port the kernel chose; it arrives in network byte order, hence ntohs below.
    getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

// Address of a port that FreePort reports as free and on which nothing is started, so that a dial
// to it is refused.
std::string ClosedAddr() { return "127.0.0.1:" + std::to_string(test::FreePort()); }

// Runs each test against its own freshly started server and a client with a pool size of 4.
// Counters and hashes therefore start from nothing, and a test may kill connections or stop the
// server without affecting the others.
class SingleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::RedisServer::Start();
    auto r = NewRedisDB(Options{"single", {server_->addr()}, "", 4});
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use client_
    // without a null check.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    client_ = *r;
  }

  // Members are destroyed in reverse order, so the client is released before the server it is
  // connected to.
  std::unique_ptr<test::RedisServer> server_;
  std::shared_ptr<Client> client_;
};

TEST_F(SingleTest, StringOperations) {
  // The value holds a space, a newline and a multi-byte UTF-8 character, which must all come back
  // unchanged.
  auto set = client_->Set(bg, "plain", "v 1\n\xE4\xB8\xAD", 0ms);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(*set, "OK");
  // TTL answers -1 for a key that exists but has no expiration: a duration of 0 means "keep
  // forever", not "expire at once".
  EXPECT_EQ(server_->Cli({"TTL", "plain"}), "-1");
  auto get = client_->Get(bg, "plain");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(*get, "v 1\n\xE4\xB8\xAD");

  // Binary-safe keys and values.
  std::string bin("a\0b", 3);
  ASSERT_TRUE(client_->Set(bg, bin, bin, 0ms).has_value());
  EXPECT_EQ(client_->Get(bg, bin).value(), bin);

  ASSERT_TRUE(client_->Set(bg, "expiring", "x", 60s).has_value());
  // PTTL counts in milliseconds, so 60 s must read as at most 60,000; the lower bound leaves 10 s
  // for a slow machine and still catches a mix-up of units.
  int64_t pttl = std::stoll(server_->Cli({"PTTL", "expiring"}));
  EXPECT_GT(pttl, 50'000);
  EXPECT_LE(pttl, 60'000);

  auto nx = client_->SetNX(bg, "nx", "first", 0ms);
  ASSERT_TRUE(nx.has_value());
  EXPECT_TRUE(*nx);
  EXPECT_EQ(server_->Cli({"TTL", "nx"}), "-1");
  nx = client_->SetNX(bg, "nx", "second", 0ms);
  ASSERT_TRUE(nx.has_value());
  EXPECT_FALSE(*nx);
  // With an expiration an existing key is "not created", not a failure.
  nx = client_->SetNX(bg, "nx", "third", 30s);
  ASSERT_TRUE(nx.has_value()) << nx.error().Text();
  EXPECT_FALSE(*nx);
  nx = client_->SetNX(bg, "nx2", "v", 30s);
  ASSERT_TRUE(nx.has_value());
  EXPECT_TRUE(*nx);
  EXPECT_GT(std::stoll(server_->Cli({"PTTL", "nx2"})), 20'000);
  // The value is still the first one, so neither refused SetNX overwrote it.
  EXPECT_EQ(server_->Cli({"GET", "nx"}), "first");

  auto ex = client_->Exists(bg, {"plain", "nx", "missing", "plain"});
  ASSERT_TRUE(ex.has_value());
  // EXISTS counts arguments, not distinct keys: "plain" is named twice and "nx" once, which makes
  // 3, and "missing" adds nothing.
  EXPECT_EQ(*ex, 3);
  auto del = client_->Del(bg, {"plain", "nx", "missing"});
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(*del, 2);
  EXPECT_EQ(server_->Cli({"EXISTS", "plain", "nx"}), "0");
}

TEST_F(SingleTest, HashOperations) {
  auto hset = client_->HSet(bg, "authToken", {{"p1", "t1"}, {"p2", "t2"}});
  ASSERT_TRUE(hset.has_value()) << hset.error().Text();
  EXPECT_EQ(*hset, 2);
  hset = client_->HSet(bg, "authToken", {{"p2", "t2b"}, {"p3", "t3"}});
  // HSET returns the number of fields added, not written: "p2" already exists and is only
  // overwritten, "p3" is new, so the result is 1.
  EXPECT_EQ(hset.value(), 1);
  EXPECT_EQ(server_->Cli({"HGET", "authToken", "p2"}), "t2b");

  auto hget = client_->HGet(bg, "authToken", "p1");
  ASSERT_TRUE(hget.has_value());
  EXPECT_EQ(*hget, "t1");

  auto hm = client_->HMGet(bg, "authToken", {"p3", "absent", "p1"});
  ASSERT_TRUE(hm.has_value());
  // There is one entry per requested field, in the order of the request; an absent field keeps its
  // place as nullopt, so callers can match results by index.
  ASSERT_EQ(hm->size(), 3u);
  EXPECT_EQ((*hm)[0], "t3");
  EXPECT_EQ((*hm)[1], std::nullopt);
  EXPECT_EQ((*hm)[2], "t1");

  auto hmset = client_->HMSet(bg, "h2", {{"a", "1"}, {"b", ""}});
  ASSERT_TRUE(hmset.has_value());
  EXPECT_TRUE(*hmset);

  auto nx = client_->HSetNX(bg, "h2", "a", "changed");
  ASSERT_TRUE(nx.has_value());
  EXPECT_FALSE(*nx);
  nx = client_->HSetNX(bg, "h2", "c", "3");
  EXPECT_TRUE(nx.value());

  auto all = client_->HGetAll(bg, "h2");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", "3"}}));
  auto none = client_->HGetAll(bg, "no-such-hash");
  ASSERT_TRUE(none.has_value());
  // A missing hash reads as an empty map, unlike HGet, which tells a missing field apart with
  // nullopt.
  EXPECT_TRUE(none->empty());

  auto hdel = client_->HDel(bg, "h2", {"a", "zz", "c"});
  ASSERT_TRUE(hdel.has_value());
  // Only fields that were present count: "a" and "c" are removed, "zz" never existed.
  EXPECT_EQ(*hdel, 2);
  EXPECT_EQ(server_->Cli({"HKEYS", "h2"}), "b");
}

TEST_F(SingleTest, MissingKeyIsAnEmptyValueNotAFailure) {
  ASSERT_TRUE(client_->HSet(bg, "authToken", {{"p1", "t1"}, {"blank", ""}}).has_value());
  // Three ways to find nothing: an absent field of an existing hash, a hash that does not exist,
  // and an absent string key.
  for (auto reply :
       {client_->HGet(bg, "authToken", "other"), client_->HGet(bg, "nohash", "p1"), client_->Get(bg, "nokey")}) {
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(*reply, std::nullopt);
  }
  // An empty value is a value.
  auto blank = client_->HGet(bg, "authToken", "blank");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(*blank, std::optional<std::string>(""));
  // A server error is a failure with the server's text.
  auto wrong = client_->Get(bg, "authToken");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().Text(), StartsWith("WRONGTYPE"));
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
  EXPECT_EQ((*r)[0].Str, "OK");
  EXPECT_EQ((*r)[1].Type, RawReply::Kind::Integer);
  // INCR treats a missing key as 0, so the first increment gives 1; the transaction below
  // continues from there and gets 2.
  EXPECT_EQ((*r)[1].Integer, 1);
  EXPECT_EQ((*r)[2].Type, RawReply::Kind::Error);
  EXPECT_EQ((*r)[3].Str, "v1");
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
  EXPECT_EQ((*t)[0].Integer, 2);
  EXPECT_EQ((*t)[1].Integer, 1);

  // A command refused while queuing aborts the whole transaction.
  tx->Do({"INCR", "counter"});
  tx->Do({"HSET", "h"});
  t = tx->Exec(bg);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().Text(), HasSubstr("wrong number of arguments"));
  // The INCR queued before the malformed HSET was discarded with it, so the counter keeps the 2
  // from the first transaction.
  EXPECT_EQ(server_->Cli({"GET", "counter"}), "2");

  // Pipelines are per caller: another one does not see the first's queue.
  auto p1 = client_->Pipeline();
  auto p2 = client_->Pipeline();
  p1->Do({"SET", "a", "1"});
  // p1 still has its SET queued and is never executed; a queue shared between pipelines would show
  // up here as one reply.
  auto r2 = p2->Exec(bg);
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(r2->empty());
}

TEST_F(SingleTest, ConnectionsAreReopenedAfterTheServerDropsThem) {
  ASSERT_TRUE(client_->Set(bg, "k", "v", 0ms).has_value());
  // Every client connection of the server is killed (the pool's idle ones
  // included); the next command still succeeds on a fresh connection.
  server_->Cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  auto g = client_->Get(bg, "k");
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(*g, "v");

  // A restarted server (data not kept) is reached again as well.
  server_->Restart();
  // An empty value rather than an error shows that the command reached the restarted server, which
  // no longer has the key.
  auto miss = client_->Get(bg, "k");
  ASSERT_TRUE(miss.has_value()) << miss.error().Text();
  EXPECT_EQ(*miss, std::nullopt);

  // While the server is down, commands are repeated until the caller's
  // deadline (here before the retry budget), then fail with the last
  // failure rather than hang.
  server_->Stop();
  auto down = client_->Get(bg.WithTimeout(300ms), "k");
  ASSERT_FALSE(down.has_value());
  // The text is that of the last refused dial and not "context deadline exceeded", so the caller
  // learns why the command could not run.
  EXPECT_EQ(down.error().Text(), "dial tcp " + server_->addr() + ": Connection refused");
}

// Lends out a few connections at once, so that more than one is pooled.
void UseSeveralConnections(Client& client) {
  // Results are ignored and the hash need not exist: only the overlap of the calls matters, since
  // it makes the pool open further connections.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) (void)client.HGet(bg, "h", "f");
    });
  }
  for (auto& t : ts) t.join();
}

// Waits until only redis-cli's own connection remains (closing is
// asynchronous on the server side).
std::string ClientsOnceClosed(const test::RedisServer& server) {
  // Polls up to 200 times with 10 ms pauses, about 2 s plus the time of the queries. The last
  // count is returned even if it never reached 1, so the caller's assertion shows how many
  // connections remained.
  for (int i = 0; i < 200 && server.Info("clients", "connected_clients") != "1"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return server.Info("clients", "connected_clients");
}

TEST_F(SingleTest, CloseClosesConnectionsAndLogsASecondClose) {
  UseSeveralConnections(*client_);
  // The bound is 2 and not 5 because scheduling decides how many of the four threads really
  // overlapped.
  EXPECT_GE(std::stoi(server_->Info("clients", "connected_clients")), 2);  // pool + redis-cli

  std::vector<std::string> lines;
  // The callback refers to the local vector, so the output must be set back to stderr before the
  // test ends.
  logger::SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  client_->Close();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(ClientsOnceClosed(*server_), "1");

  auto after = client_->Get(bg, "k");
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(ErrClosed));
  EXPECT_EQ(after.error().Text(), "redis: client is closed");

  client_->Close();
  // Dropping a closed client does not close (or log) again.
  client_.reset();
  logger::SetOutputStderr();
  // One line in all: the first Close and the final release logged nothing, the second Close logged
  // once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("redis close error: redis: client is closed"));
}

TEST_F(SingleTest, DroppingTheClientClosesItsConnections) {
  UseSeveralConnections(*client_);
  EXPECT_GE(std::stoi(server_->Info("clients", "connected_clients")), 2);
  // A pipeline shares the connections but does not keep them open.
  auto pipeline = client_->Pipeline();

  std::vector<std::string> lines;
  logger::SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  // This is the last reference, as SetUp's own copy is gone, so the client is destroyed here while
  // the pipeline lives on.
  client_.reset();
  logger::SetOutputStderr();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(ClientsOnceClosed(*server_), "1");

  pipeline->Do({"GET", "k"});
  auto r = pipeline->Exec(bg);
  // The pipeline outlives its client and then reports ErrClosed, instead of opening a new
  // connection.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrClosed));
}

TEST(SingleConfigTest, PoolSizeZeroUsesTheDefaultAndPoolSizeBoundsConnections) {
  auto server = test::RedisServer::Start();
  auto r = NewRedisDB(Options{"", {server->addr()}, "", 0});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // An empty type selects the single-server client, which the cast confirms.
  auto* single = dynamic_cast<RedisClient*>(r->get());
  ASSERT_NE(single, nullptr);
  // The settings keep the configured 0, while Size() reports the limit in effect.
  EXPECT_EQ(single->Server().Pool().Settings().PoolSize, 0);
  EXPECT_EQ(single->Server().Pool().Size(), DefaultPoolSize());
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1; with 8
  // hardware threads the default is 80.
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(DefaultPoolSize(), 10 * static_cast<int64_t>(hw));
  (*r)->Close();

  // Eight callers share two connections.
  auto b = NewRedisDB(Options{"single", {server->addr()}, "", 2});
  ASSERT_TRUE(b.has_value());
  auto client = *b;
  ASSERT_TRUE(client->HSet(bg, "h", {{"f", "v"}}).has_value());
  std::atomic<int> good{0};
  std::atomic<int> peak{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        auto g = client->HGet(bg, "h", "f");
        if (g.has_value() && *g == "v") ++good;
        int open = static_cast<int>(dynamic_cast<RedisClient&>(*client).Server().Pool().Open());
        int p = peak.load();
        // Raises the peak without a lock. A failed exchange reloads p with the current peak: if
        // open is 2 and p is 1 but another thread has just stored 2, p becomes 2 and the loop
        // ends. It also retries after a spurious failure.
        while (open > p && !peak.compare_exchange_weak(p, open)) {
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 800);
  EXPECT_LE(peak.load(), 2);
  // The exact count relies on the first client having been closed above; its connections would be
  // counted here too.
  EXPECT_EQ(server->Info("clients", "connected_clients"), "3");  // two pooled + redis-cli
}

TEST(SingleConfigTest, OnlyTheFirstAddressIsUsed) {
  auto server = test::RedisServer::Start();
  std::string closed = ClosedAddr();

  auto r = NewRedisDB(Options{"single", {server->addr(), closed}, "", 0});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE((*r)->Set(bg, "k", "v", 0ms).has_value());
  EXPECT_EQ(server->Cli({"GET", "k"}), "v");

  // With the order reversed the start-up ping fails, although a working server stands second in
  // the list.
  auto bad = NewRedisDB(Options{"single", {closed, server->addr()}, "", 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "Redis客户端Ping错误: dial tcp " + closed + ": Connection refused");
}

TEST(SingleConfigTest, PingFailures) {
  std::string closed = ClosedAddr();
  auto r = NewRedisDB(Options{"single", {closed}, "", 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Redis客户端Ping错误: dial tcp " + closed + ": Connection refused");

  r = NewRedisDB(Options{"cluster", {closed}, "", 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Redis客户端Ping错误: dial tcp " + closed + ": Connection refused");

  // A cluster client pointed at a plain server fails at start-up with the
  // server's own words.
  auto server = test::RedisServer::Start();
  // The upper-case type still selects the cluster client, which is why a plain server's refusal
  // surfaces here.
  r = NewRedisDB(Options{"CLUSTER", {server->addr()}, "", 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Redis客户端Ping错误: ERR This instance has cluster support disabled");

  r = NewRedisDB(Options{"single", {}, "", 0});
  ASSERT_FALSE(r.has_value());
  // Without an address there is no dial to report, so only the prefix is checked.
  EXPECT_THAT(r.error().Text(), StartsWith("Redis客户端Ping错误: "));
}

TEST(SingleConfigTest, Password) {
  const std::string secret = "s3cr3t-Pa55";
  test::RedisServer::Options opts;
  opts.password = secret;
  auto server = test::RedisServer::Start(opts);

  auto ok = NewRedisDB(Options{"single", {server->addr()}, secret, 0});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  ASSERT_TRUE((*ok)->HSet(bg, "authToken", {{"p", "t"}}).has_value());
  EXPECT_EQ((*ok)->HGet(bg, "authToken", "p").value(), "t");

  auto wrong = NewRedisDB(Options{"single", {server->addr()}, "not-" + secret, 0});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().Text(), StartsWith("Redis客户端Ping错误: WRONGPASS"));
  // The wrong password contains the right one, so this one search would find either of them in the
  // error's verbose form.
  EXPECT_THAT(wrong.error().Verbose(), Not(HasSubstr(secret)));

  auto none = NewRedisDB(Options{"single", {server->addr()}, "", 0});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "Redis客户端Ping错误: NOAUTH Authentication required.");

  // A password sent to a server without one is an error too; the text
  // names no password.
  auto open = test::RedisServer::Start();
  auto extra = NewRedisDB(Options{"single", {open->addr()}, secret, 0});
  ASSERT_FALSE(extra.has_value());
  EXPECT_THAT(extra.error().Verbose(), Not(HasSubstr(secret)));
}

TEST(SingleDeadlineTest, ContextDeadlineBoundsEachStep) {
  SilentServer silent;
  PoolOptions o;
  o.Addr = silent.addr();
  // Built directly, because NewRedisDB pings at start-up and would already fail against a server
  // that never answers.
  ServerClient c(o);

  // The connection opens (the kernel accepts it) but no reply ever comes:
  // the context's deadline, far below the 10 s read time-out, ends the wait.
  auto st = c.Ping(bg.WithTimeout(200ms));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "redis " + silent.addr() + ": i/o timeout");
  // The timed-out connection is not handed out again.
  EXPECT_EQ(c.Pool().Open(), 0);

  // The deadline has passed before the call, so the error is the context's own and not the i/o
  // timeout of a wait that was cut short.
  auto expired = c.Do(bg.WithTimeout(-1ms), {"PING"});
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().Is(ErrDeadline));
  EXPECT_EQ(expired.error().Text(), "context deadline exceeded");

  auto cancelled = bg.WithCancel();
  cancelled.Cancel();
  auto cr = c.Do(cancelled, {"PING"});
  ASSERT_FALSE(cr.has_value());
  // Cancellation has its own text, which lets a caller tell it from an expired deadline.
  EXPECT_EQ(cr.error().Text(), "context canceled");
}

}  // namespace
}  // namespace svc::redisdb
