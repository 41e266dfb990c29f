// The command ledger's state machine against real Redis: a single server and
// a three-master cluster.
#include "app/ledger/ledger.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "service/observe/observer.h"
#include "support/redis_fixture.h"

namespace app::ledger {
namespace {

using nlohmann::json;
using Action = Decision::Action;
using namespace std::chrono_literals;

const svc::Context bg = svc::Context::Background();

// Counts what the ledger reports, per outcome.
class Outcomes final : public svc::observe::Observer {
 public:
  // Registering in the constructor and removing in the destructor ties counting to a scope. A test
  // creates this object just before the call it measures, and one made inside a loop is gone
  // before the next pass installs its own, so counts start from zero each time.
  Outcomes() { svc::observe::Install(this); }
  ~Outcomes() override { svc::observe::Uninstall(this); }
  void LedgerDecided(svc::observe::LedgerOutcome o) override { ++counts_[static_cast<size_t>(o)]; }
  int operator[](Outcome o) const { return counts_[static_cast<size_t>(o)]; }

 private:
  // Indexed by the enum's numeric value with no bounds check, so the size must stay above the
  // largest LedgerOutcome value.
  std::array<std::atomic<int>, 5> counts_{};
};

// Builds an entry with the same three fields the tests read back, so a test can plant what another
// worker left behind without going through a Ledger.
std::string EntryOf(const std::string& state, const std::string& worker, const std::string& at) {
  return json{{"state", state}, {"worker", worker}, {"at", at}}.dump();
}

// The redis mode is the parameter: "single" or "cluster".
class LedgerTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs once for the whole suite, so both servers are up whichever mode a test uses. release()
  // hands ownership to the raw static pointers, and TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    single_ = svc::test::RedisServer::Start().release();
    cluster_ = svc::test::RedisCluster::Start().release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    delete single_;
  }

  // Each test gets its own client for its mode. If the connection fails, the ASSERT ends SetUp and
  // gtest skips the test body, so no test runs with a null redis_.
  void SetUp() override {
    svc::redisdb::Options o;
    o.Type = GetParam();
    o.Addrs = GetParam() == "cluster" ? cluster_->Addrs() : std::vector<std::string>{single_->addr()};
    o.PoolSize = 8;
    auto c = svc::redisdb::NewRedisDB(o);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    redis_ = *c;
  }

  // The servers are not emptied between tests, so each ledger gets a new numbered prefix, such as
  // "test:ledger:3:", and cannot meet entries from an earlier case even when job keys repeat
  // across modes.
  Ledger Make(Options::Unknown onUnknown, const std::string& worker = "cmd-a") {
    Options o;
    o.KeyPrefix = "test:ledger:" + std::to_string(++prefix_) + ":";
    o.TTL = 600s;
    o.OnUnknown = onUnknown;
    o.Worker = worker;
    return Ledger(redis_, o);
  }
  // A missing key gives nullopt without complaint. A failed Get also gives nullopt but marks the
  // test failed first, so the two are not confused.
  std::optional<std::string> Stored(const Ledger& l, int64_t key) {
    auto v = redis_->Get(bg, l.options().KeyPrefix + std::to_string(key));
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    return v ? *v : std::nullopt;
  }
  // Redis answers TTL with -1 for a key without expiry and -2 for no key. The -100 for a failed
  // pipeline is distinct from both, and all three fail the callers' "greater than 590" check.
  int64_t TtlOf(const Ledger& l, int64_t key) {
    auto pipe = redis_->Pipeline();
    pipe->Do({"TTL", l.options().KeyPrefix + std::to_string(key)});
    auto r = pipe->Exec(bg);
    EXPECT_TRUE(r.has_value());
    return r ? (*r)[0].Integer : -100;
  }

  static inline svc::test::RedisServer* single_ = nullptr;
  static inline svc::test::RedisCluster* cluster_ = nullptr;
  static inline int prefix_ = 0;
  std::shared_ptr<svc::redisdb::Client> redis_;
};

TEST_P(LedgerTest, BeginDecidesFromTheEntry) {
  const std::string earlier = "2024-05-01T10:00:00.123Z";
  struct Case {
    const char* name;
    // nullopt means nothing is stored, as on a job's first attempt.
    std::optional<std::string> entry;  // stored before Begin
    Options::Unknown onUnknown;
    Action action;
    Outcome outcome;
    // The entry after Begin: state and worker ("" for the raw text stored).
    std::string state;
    // Tells who wrote the final entry: "cmd-a" is Make's default worker, so Begin replaced the
    // entry, while "cmd-b" is the planted one, left as it was.
    std::string worker;
  };
  using U = Options::Unknown;
  // OnUnknown matters only for "sending" and unreadable entries, which is why those appear under
  // both policies. The unreadable rows differ on purpose: one is not JSON, the other is valid JSON
  // whose state is a number.
  const Case cases[] = {
      {"none", std::nullopt, U::kFail, Action::kSend, Outcome::kSent, "sending", "cmd-a"},
      {"done", EntryOf("done", "cmd-b", earlier), U::kFail, Action::kComplete, Outcome::kSkippedDone, "done", "cmd-b"},
      {"failed: the ordinary retry", EntryOf("failed", "cmd-b", earlier), U::kFail, Action::kSend, Outcome::kSent,
       "sending", "cmd-a"},
      {"sending, resend", EntryOf("sending", "cmd-b", earlier), U::kResend, Action::kSend, Outcome::kResentUnknown,
       "sending", "cmd-a"},
      {"sending, fail", EntryOf("sending", "cmd-b", earlier), U::kFail, Action::kFail, Outcome::kFailedUnknown,
       "sending", "cmd-b"},
      {"unreadable, fail", std::string("not json"), U::kFail, Action::kFail, Outcome::kFailedUnknown, "", ""},
      {"unreadable, resend", std::string("{\"state\":7}"), U::kResend, Action::kSend, Outcome::kResentUnknown,
       "sending", "cmd-a"},
  };
  int64_t jobKey = 2251799813685000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ledger ledger = Make(c.onUnknown);
    const std::string key = ledger.options().KeyPrefix + std::to_string(++jobKey);
    if (c.entry) {
      ASSERT_TRUE(redis_->Set(bg, key, *c.entry, 600s).has_value());
    }
    Outcomes seen;

    const Decision d = ledger.Begin(jobKey);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(seen[c.outcome], 1);
    // In this table a refusal always means an unknown outcome, which retrying cannot settle. A
    // refusal caused by a Redis error leaves noRetries false, as LedgerRedisErrorTest checks.
    EXPECT_EQ(d.noRetries, c.action == Action::kFail);
    // The message can quote the worker and time only when the old entry was readable, so the "not
    // json" row is left out.
    if (c.action == Action::kFail && c.entry && c.state == "sending") {
      EXPECT_NE(d.message.find(std::to_string(jobKey)), std::string::npos) << d.message;
      EXPECT_NE(d.message.find("cmd-b"), std::string::npos) << d.message;
      EXPECT_NE(d.message.find(earlier), std::string::npos) << d.message;
    }

    auto stored = Stored(ledger, jobKey);
    ASSERT_TRUE(stored.has_value());
    // A refused unreadable entry must stay byte for byte as it was. The continue also keeps "not
    // json" away from json::parse, which would throw.
    if (c.state.empty()) {
      EXPECT_EQ(*stored, *c.entry);
      continue;
    }
    json entry = json::parse(*stored);
    EXPECT_EQ(entry["state"], c.state);
    EXPECT_EQ(entry["worker"], c.worker);
    if (c.worker == "cmd-a") {
      EXPECT_EQ(entry["at"], d.at);
      // A plain SET drops a key's expiry, so a rewrite that forgot the TTL would read -1 here even
      // where the planted entry had one.
      EXPECT_GT(TtlOf(ledger, jobKey), 590);
    }
  }
}

TEST_P(LedgerTest, FinishRecordsTheDriversAnswer) {
  struct Case {
    Ledger::Answer answer;
    const char* state;
  };
  int64_t jobKey = 2251799813686000;
  for (const Case& c : {Case{Ledger::Answer::kAccepted, "done"}, Case{Ledger::Answer::kRefused, "failed"},
                        Case{Ledger::Answer::kNone, "sending"}}) {
    SCOPED_TRACE(c.state);
    const Ledger ledger = Make(Options::Unknown::kFail);
    const Decision d = ledger.Begin(++jobKey);
    ASSERT_EQ(d.action, Action::kSend);
    ledger.Finish(jobKey, d, c.answer);
    // A missing entry parses as JSON null, whose fields compare unequal below, so the test fails
    // with a readable message instead of throwing.
    json entry = json::parse(Stored(ledger, jobKey).value_or("null"));
    EXPECT_EQ(entry["state"], c.state);
    EXPECT_EQ(entry["at"], d.at);  // when the attempt began sending
    EXPECT_GT(TtlOf(ledger, jobKey), 590);
    // The next attempt: done is skipped, failed is retried, sending is unknown.
    const Decision next = ledger.Begin(jobKey);
    // The second Begin comes from the same worker, so after kNone even a worker's own "sending"
    // entry counts as unknown and is refused under kFail.
    const Action expected = c.answer == Ledger::Answer::kAccepted  ? Action::kComplete
                            : c.answer == Ledger::Answer::kRefused ? Action::kSend
                                                                   : Action::kFail;
    EXPECT_EQ(next.action, expected);
  }
}

TEST_P(LedgerTest, OneOfManyConcurrentAttemptsSends) {
  const Ledger ledger = Make(Options::Unknown::kFail);
  const int64_t jobKey = 2251799813687000;
  constexpr int kAttempts = 8;
  // Sized up front so each thread writes only its own element; no lock is needed, and the results
  // are read after every join.
  std::vector<Decision> decisions(kAttempts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) threads.emplace_back([&, i] { decisions[i] = ledger.Begin(jobKey); });
  for (auto& t : threads) t.join();
  int sent = 0, refused = 0;
  for (const Decision& d : decisions) {
    if (d.action == Action::kSend) ++sent;
    if (d.action == Action::kFail && d.outcome == Outcome::kFailedUnknown) ++refused;
  }
  // One send plus seven refusals accounts for all eight attempts. If the check and the write of
  // "sending" were separate steps, two threads could both find no entry and both send.
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(refused, kAttempts - 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, LedgerTest, ::testing::Values("single", "cluster"));

// A Redis that does not answer in time, or not at all.
TEST(LedgerRedisErrorTest, EachPolicyBeforeAnythingIsSent) {
  // A private server, because this test pauses and stops it, which would break the tests sharing
  // the suite's servers.
  auto server = svc::test::RedisServer::Start();
  svc::redisdb::Options ro;
  ro.Addrs = {server->addr()};
  // Longer than both the ledger's 200ms Timeout and the 1500ms pause, so a quick return below can
  // only come from the ledger's own limit.
  ro.DialTimeout = ro.ReadTimeout = ro.WriteTimeout = 2s;
  auto redis = svc::redisdb::NewRedisDB(ro);
  ASSERT_TRUE(redis.has_value()) << redis.error().Text();

  auto make = [&](Options::RedisError policy) {
    Options o;
    o.OnRedisError = policy;
    o.Timeout = 200ms;
    return Ledger(*redis, o);
  };
  struct Case {
    const char* name;
    Options::RedisError policy;
    Action action;
  };
  const Case policies[] = {{"proceed", Options::RedisError::kProceed, Action::kSend},
                           {"fail", Options::RedisError::kFail, Action::kFail}};

  // Paused clients: the server holds every command past the ledger's Timeout.
  for (const Case& c : policies) {
    SCOPED_TRACE(std::string("slow, ") + c.name);
    ASSERT_EQ(server->Cli({"CLIENT", "PAUSE", "1500", "ALL"}), "OK");
    Outcomes seen;
    const auto began = std::chrono::steady_clock::now();
    const Decision d = make(c.policy).Begin(7);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1400ms) << "the ledger waited for the paused server";
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.outcome, Outcome::kRedisError);
    EXPECT_FALSE(d.noRetries);  // the ordinary failure: one retry fewer
    EXPECT_EQ(seen[Outcome::kRedisError], 1);
    // Ends the pause before the next policy starts its own, so each case is timed against a fresh
    // one.
    ASSERT_EQ(server->Cli({"CLIENT", "UNPAUSE"}), "OK");
  }

  // The paused cases must come first, since the server is not started again.
  server->Stop();
  for (const Case& c : policies) {
    SCOPED_TRACE(std::string("down, ") + c.name);
    Outcomes seen;
    const Ledger ledger = make(c.policy);
    const Decision d = ledger.Begin(8);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.outcome, Outcome::kRedisError);
    if (c.action == Action::kFail) {
      EXPECT_NE(d.message.find("command ledger unavailable for job 8"), std::string::npos) << d.message;
    }
    // A write after the command that fails is counted too.
    ledger.Finish(8, d, Ledger::Answer::kAccepted);
    // One count from Begin and one from Finish. Finish is called under both policies, even after
    // Begin refused to send.
    EXPECT_EQ(seen[Outcome::kRedisError], 2);
  }
}

TEST(LedgerOptionsTest, ValidateNamesTheKeyAndTheValue) {
  EXPECT_TRUE(Validate(Options{}).has_value());
  Options bad;
  bad.KeyPrefix.clear();
  bad.TTL = 0s;
  bad.Timeout = -1ms;
  auto st = Validate(bad);
  ASSERT_FALSE(st.has_value());
  // All three faults are reported in one text, joined by "; ", rather than stopping at the first.
  // The numbers are in each option's own unit: 0 seconds for TTL, -1 milliseconds for Timeout.
  EXPECT_EQ(st.error().Text(), "Ledger.KeyPrefix \"\" is empty; Ledger.TTL 0 is below 1; Ledger.Timeout -1 is below 1");
}

}  // namespace
}  // namespace app::ledger
