// test-gateway's own rules, which the worker tests and the end-to-end tests
// rely on: long polling, activation timeouts, and NOT_FOUND for commands on
// jobs that are not activated.
#include <gtest/gtest.h>

#include <future>

#include "fixture.h"

namespace svc::zeebe {
namespace {

using testgw::GatewayProcess;
using namespace std::chrono_literals;

std::vector<int64_t> Activate(ZeebeClient& c, int64_t timeoutMs, int64_t requestTimeoutMs) {
  ActivateRequest req{"t", "probe", timeoutMs, 32, requestTimeoutMs, 20s, {}};
  ActivationCall call;
  std::vector<int64_t> keys;
  auto activated = c.ActivateJobs(req, call, [&](ActivatedJob j) { keys.push_back(j.Key); });
  EXPECT_TRUE(activated.has_value()) << activated.error().Text();
  return keys;
}

TEST(TestGateway, LongPollAnswersWhenAJobArrivesAndTimedOutJobsComeBack) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  auto client = testing::PlaintextClient(gw.Address());

  auto t0 = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] { return Activate(*client, 300, 10000); });
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return gw.Activations().size() == 1; }));
  int64_t key = gw.Enqueue({{"type", "t"}});
  EXPECT_EQ(waiting.get(), std::vector<int64_t>{key});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  EXPECT_TRUE(Activate(*client, 300, -1).empty()) << "still activated";
  // Neither completed nor failed: offered again once the 300 ms run out.
  EXPECT_EQ(Activate(*client, 300, 5000), std::vector<int64_t>{key});
  EXPECT_EQ(gw.Job(key)["activations"].size(), 2u);
  EXPECT_TRUE(gw.Job(key)["completedAt"].is_null());
  EXPECT_TRUE(client->CompleteJob(key, "{}").has_value());
  // The load benchmark's latency comes from these two records.
  auto done = gw.Job(key);
  ASSERT_TRUE(done["activatedAt"].is_number() && done["completedAt"].is_number()) << done.dump();
  EXPECT_LE(done["activatedAt"].get<double>(), done["completedAt"].get<double>());
}

TEST(TestGateway, CommandsNeedAnActivatedJob) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  auto client = testing::PlaintextClient(gw.Address());
  int64_t waiting = gw.Enqueue({{"type", "other"}});
  int64_t failed = gw.Enqueue({{"type", "t"}, {"retries", 1}});
  ASSERT_EQ(Activate(*client, 60000, -1), std::vector<int64_t>{failed});
  ASSERT_TRUE(client->FailJob(failed, 0, "no more").has_value());
  EXPECT_EQ(gw.Job(failed)["state"], "incident");
  EXPECT_TRUE(gw.Job(waiting)["activatedAt"].is_null());

  const std::pair<const char*, int64_t> cases[] = {{"unknown", 1}, {"never activated", waiting}, {"incident", failed}};
  for (const auto& [name, key] : cases) {
    SCOPED_TRACE(name);
    auto c = client->CompleteJob(key, "{}");
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().Text().find("code = NotFound"), std::string::npos) << c.error().Text();
    auto f = client->FailJob(key, 1, "x");
    ASSERT_FALSE(f.has_value());
    EXPECT_NE(f.error().Text().find("code = NotFound"), std::string::npos) << f.error().Text();
  }
}

}  // namespace
}  // namespace svc::zeebe
