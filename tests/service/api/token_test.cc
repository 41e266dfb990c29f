// The token cache against a real redis-server: when a cached token is used,
// when Redis is read again, and the look-up failures. Redis reads are seen
// through the token that reaches the HTTP stub: the test changes the stored
// token between two requests, so a re-read shows as a new Authorization.
#include <gmock/gmock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "service/api/api_fixture.h"
#include "service/api/redis_relay.h"

namespace apitest {
namespace {

using svc::api::Headers;
using svc::json::Value;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class TokenTest : public ApiTest {
 protected:
  // Sends one command for `project` and returns the Authorization it carried.
  std::string AuthorizationOf(svc::api::Client& c, const std::string& project) {
    Headers h{{"x-request-project", project}};
    Value out;
    auto st = c.ChangeCommand(ctx_, h, "n1", Value::object(), &out);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return stub_->Last().headers["Authorization"];
  }

  // Runs `scenario` until it starts and ends within one wall-clock second, so
  // that "now" means the same second to the test and to the client.
  template <class F>
  void WithinOneSecond(F scenario) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      int64_t before = UnixNow();
      SetUp();
      scenario(before);
      if (UnixNow() == before) return;
    }
    FAIL() << "could not run the scenario within one second";
  }
};

TEST_F(TokenTest, CachedWhileFiveSecondsRemainThenReadAgain) {
  struct Case {
    int64_t lifeLeft;
    bool cached;
  };
  for (Case tc : {Case{5, true}, Case{100, true}, Case{4, false}, Case{-100, false}}) {
    SCOPED_TRACE(tc.lifeLeft);
    WithinOneSecond([&](int64_t now) {
      auto c = NewClient();
      StoreToken("p1", "first", now + tc.lifeLeft);
      // A token read from Redis is used even when it has already expired.
      EXPECT_EQ(AuthorizationOf(*c, "p1"), "Bearer first");
      StoreToken("p1", "second", now + 1000);
      EXPECT_EQ(AuthorizationOf(*c, "p1"), tc.cached ? "Bearer first" : "Bearer second");
    });
  }
}

TEST_F(TokenTest, TokenWithoutExpiryIsReadForEveryRequest) {
  auto c = NewClient();
  StoreRaw("p1", R"({"tokenType":"Bearer","accessToken":"a1","other":[1,2]})");
  EXPECT_EQ(AuthorizationOf(*c, "p1"), "Bearer a1");
  StoreRaw("p1", R"({"tokenType":"Bearer","accessToken":"a2"})");
  EXPECT_EQ(AuthorizationOf(*c, "p1"), "Bearer a2");
}

TEST_F(TokenTest, FindTokenSharesTheCachedObject) {
  auto c = NewClient();
  StoreToken("p1", "a1", UnixNow() + 1000);
  auto first = c->FindToken("p1");
  auto second = c->FindToken("p1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->TokenType, "Bearer");
  EXPECT_EQ((*first)->AccessToken, "a1");
}

TEST_F(TokenTest, NoStoredTokenFailsWithTheNilTextAndNothingIsSent) {
  auto c = NewClient();
  Headers h{{"x-request-project", "nobody"}};
  Value out = "untouched";
  auto st = c->ChangeCommand(ctx_, h, "n1", Value::object(), &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "redis: nil");
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(TokenTest, UnreadableTokenAndRedisFailure) {
  auto c = NewClient();
  // The stored token is not JSON; then it is JSON of the wrong kind.
  StoreRaw("p1", "secret-token-text");
  Headers h{{"x-request-project", "p1"}};
  auto st = c->ChangeCommand(ctx_, h, "n1", Value::object(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("token解析错误: invalid character"));
  EXPECT_THAT(st.error().Text(), Not(HasSubstr("secret-token-text")));

  StoreRaw("p1", R"({"accessToken":7})");
  st = c->ChangeCommand(ctx_, h, "n1", Value::object(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("token解析错误: json: cannot unmarshal number"));

  // "authToken" that is not a hash makes HGET fail on the server.
  ASSERT_TRUE(redis_->Del(ctx_, {"authToken"}).has_value());
  ASSERT_TRUE(redis_->Set(ctx_, "authToken", "x", {}).has_value());
  st = c->ChangeCommand(ctx_, h, "n1", Value::object(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("token查询错误: WRONGTYPE"));
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(TokenTest, FailedRefreshIsAnErrorNotTheStaleToken) {
  // A cached token near its end is refreshed; a failed refresh is reported,
  // the stale token is not handed out, and the next look-up tries again.
  auto c = NewClient();
  StoreToken("p1", "old", UnixNow() + 1);
  ASSERT_TRUE(c->FindToken("p1"));
  StoreRaw("p1", "{broken");
  EXPECT_FALSE(c->FindToken("p1"));
  StoreToken("p1", "new", UnixNow() + 1000);
  auto t = c->FindToken("p1");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->AccessToken, "new");
}

TEST_F(TokenTest, ProjectDefaultsToDefault) {
  auto c = NewClient();
  StoreToken("default", "d1", UnixNow() + 1000);
  Headers h;
  ASSERT_TRUE(c->ChangeCommand(ctx_, h, "n1", Value::object(), nullptr));
  EXPECT_EQ(h.at("x-request-project"), "default");
  EXPECT_EQ(stub_->Last().headers["Authorization"], "Bearer d1");
  EXPECT_EQ(stub_->Last().headers["x-request-project"], "default");
}

TEST_F(TokenTest, ConcurrentCallersGetTheirOwnProjectsToken) {
  // Kept-alive connections: each thread reuses its own.
  stub_ = std::make_unique<HttpStub>(true);
  auto c = NewClient();
  for (int p = 0; p < 4; ++p) StoreToken("p" + std::to_string(p), "t" + std::to_string(p), UnixNow() + 1000);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < 50; ++i) {
        Headers h{{"x-request-project", "p" + std::to_string(p)}};
        Value out;
        if (!c->ChangeCommand(ctx_, h, "n" + std::to_string(p), Value{{"i", i}}, &out)) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto reqs = stub_->Requests();
  ASSERT_EQ(reqs.size(), 200u);
  for (const auto& r : reqs) {
    // Each request's token belongs to the project it names.
    std::string p = r.headers.at("x-request-project");
    EXPECT_EQ(r.headers.at("Authorization"), "Bearer t" + p.substr(1));
    EXPECT_EQ(r.path, "/driver/driver/n" + p.substr(1) + "/command");
  }
}

TEST_F(TokenTest, TokensNeverAppearInErrors) {
  // Nothing listens on the address; the transport error must not carry the
  // Authorization header.
  svc::api::Options opts;
  opts.Host = "127.0.0.1:" + std::to_string(svc::test::FreePort());
  auto c = svc::api::NewClient(redis_, opts);
  StoreToken("p1", "very-secret", UnixNow() + 1000);
  Headers h{{"x-request-project", "p1"}};
  auto st = c->ChangeCommand(ctx_, h, "n1", Value::object(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("/driver/driver/n1/command"));
  EXPECT_THAT(st.error().Text(), Not(HasSubstr("very-secret")));
  // A header value that would break the request line is refused by name only.
  h["X-Bad"] = "very-secret\r\nInjected: 1";
  st = c->ChangeCommand(ctx_, h, "n1", Value::object(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("invalid header field value for \"X-Bad\""));
  EXPECT_THAT(st.error().Text(), Not(HasSubstr("very-secret")));
}

// Token reads through a relay that can play a hung Redis: what waits for a
// read in flight and what does not.
class HungRedisTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    relay_ = std::make_unique<RedisRelay>(server_->port());
    svc::redisdb::Options opts;
    opts.Addrs = {relay_->addr()};
    auto made = svc::redisdb::NewRedisDB(opts);
    ASSERT_TRUE(made) << made.error().Text();
    svc::api::Options api;
    api.Host = stub_->host();
    client_ = svc::api::NewClient(*made, api);
  }
  void TearDown() override {
    // Whatever a failed check left held must not hang the clean-up.
    if (relay_) relay_->Release();
  }

  // Waits until the relay keeps back `n` HGET commands.
  static void WaitForHeldReads(RedisRelay& relay, int n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (relay.HeldCommands("HGET") < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "only " << relay.HeldCommands("HGET") << " reads sent";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Waits until thread `tid` of this process sleeps (blocked in a system
  // call or on a lock), i.e. has got as far as it can.
  static void WaitUntilAsleep(pid_t tid) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto close = stat.rfind(") ");
      ASSERT_NE(close, std::string::npos) << stat;
      char state = stat[close + 2];
      if (state == 'S' || state == 'D') return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "thread state " << state;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  int64_t HGetCalls() const {
    std::string stat = server_->Info("commandstats", "cmdstat_hget");  // "calls=N,usec=..."
    if (stat.empty()) return 0;
    return std::stoll(stat.substr(stat.find('=') + 1));
  }

  std::unique_ptr<RedisRelay> relay_;
  std::shared_ptr<svc::api::Client> client_;
};

TEST_F(HungRedisTest, CachedTokenAndOtherProjectsDoNotWaitForAHungRead) {
  StoreToken("cached", "c1", UnixNow() + 1000);
  StoreToken("hung", "h1", UnixNow() + 1000);
  StoreToken("other", "o1", UnixNow() + 1000);
  ASSERT_TRUE(client_->FindToken("cached"));

  relay_->Hold();
  std::atomic<bool> hungDone{false};
  std::thread hung([&] {
    auto t = client_->FindToken("hung");
    EXPECT_TRUE(t) << t.error().Text();
    if (t) {
      EXPECT_EQ((*t)->AccessToken, "h1");
    }
    hungDone = true;
  });
  WaitForHeldReads(*relay_, 1);

  // Served from the cache while the other read is still unanswered.
  auto cached = client_->FindToken("cached");
  ASSERT_TRUE(cached) << cached.error().Text();
  EXPECT_EQ((*cached)->AccessToken, "c1");
  Headers h{{"x-request-project", "cached"}};
  EXPECT_TRUE(client_->ChangeCommand(ctx_, h, "n1", Value::object(), nullptr));
  EXPECT_EQ(stub_->Last().headers["Authorization"], "Bearer c1");
  EXPECT_FALSE(hungDone.load());

  // Another project's read goes out alongside the hung one.
  std::thread other([&] {
    auto t = client_->FindToken("other");
    EXPECT_TRUE(t) << t.error().Text();
    if (t) {
      EXPECT_EQ((*t)->AccessToken, "o1");
    }
  });
  WaitForHeldReads(*relay_, 2);
  EXPECT_FALSE(hungDone.load());

  relay_->Release();
  hung.join();
  other.join();
}

TEST_F(HungRedisTest, CallersOfOneProjectShareOneRead) {
  struct Case {
    std::optional<std::string> stored;  // absent: no token stored
    std::string error;                  // empty: both get the token
  };
  const Case cases[] = {
      // Without an expiry the token is never served from the cache, so each
      // caller would otherwise read it itself.
      {R"({"tokenType":"Bearer","accessToken":"shared"})", ""},
      {"{broken", "token解析错误: "},
      {std::nullopt, "redis: nil"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.stored.value_or("(none)"));
    ASSERT_TRUE(redis_->Del(ctx_, {"authToken"}).has_value());
    if (tc.stored) StoreRaw("p1", *tc.stored);
    server_->Cli({"CONFIG", "RESETSTAT"});

    relay_->Hold();
    std::vector<svc::errors::Result<std::shared_ptr<const svc::api::AuthToken>>> got(2);
    std::thread first([&] { got[0] = client_->FindToken("p1"); });
    WaitForHeldReads(*relay_, 1);
    std::atomic<pid_t> secondTid{0};
    std::thread second([&] {
      secondTid = static_cast<pid_t>(syscall(SYS_gettid));
      got[1] = client_->FindToken("p1");
    });
    while (secondTid.load() == 0) std::this_thread::yield();
    WaitUntilAsleep(secondTid.load());
    relay_->Release();
    first.join();
    second.join();

    EXPECT_EQ(HGetCalls(), 1);
    for (const auto& r : got) {
      if (tc.error.empty()) {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ((*r)->AccessToken, "shared");
      } else {
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().Text(), StartsWith(tc.error));
      }
    }
    if (!tc.error.empty() && !got[0] && !got[1]) {
      EXPECT_EQ(got[0].error().Text(), got[1].error().Text());
    }
  }
}

}  // namespace
}  // namespace apitest
