// The job worker against test-gateway: what it asks for, when it asks, how
// it closes, how it reports failures, and how it rides out a gateway that
// goes away.
#include "service/zeebe/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <semaphore>

#include "fixture.h"
#include "service/zeebe/fail_job.h"

namespace svc::zeebe {
namespace {

using testgw::GatewayProcess;
using testing::PlaintextClient;
using namespace std::chrono_literals;

std::string State(GatewayProcess& gw, int64_t key) { return gw.Job(key)["state"].get<std::string>(); }

TEST(Worker, ActivatesWithItsSettingsAndHandsOverEveryFieldRaw) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  int64_t good = gw.Enqueue({{"type", "cmd"},
                             {"bpmnProcessId", "proc-1"},
                             {"elementId", "Task_1"},
                             {"customHeaders", {{"config", "{\"a\":1}"}}},
                             {"variables", {{"#project", "p1"}}},
                             {"retries", 5}});
  // Malformed JSON fields reach the handler as they are; the worker never
  // reads them.
  int64_t bad = gw.Enqueue({{"type", "cmd"}, {"customHeaders", "{not json"}, {"variables", "[1,"}});

  std::mutex mu;
  std::map<int64_t, ActivatedJob> seen;
  auto w = OpenWorker(PlaintextClient(gw.Address()), "cmd", [&](JobClient& c, const ActivatedJob& job) {
    {
      std::lock_guard lock(mu);
      seen[job.Key] = job;
    }
    ASSERT_TRUE(c.CompleteJob(job.Key, R"({"done":true,"big":9007199254740993})").has_value());
  });
  ASSERT_TRUE(
      GatewayProcess::Eventually([&] { return State(gw, good) == "completed" && State(gw, bad) == "completed"; }));
  w->Close();

  auto requests = gw.Activations();
  ASSERT_GE(requests.size(), 1u);
  const auto& first = requests[0];
  EXPECT_EQ(first["type"], "cmd");
  EXPECT_EQ(first["worker"], "default");
  EXPECT_EQ(first["timeout"], 300000);
  EXPECT_EQ(first["maxJobsToActivate"], 32);
  EXPECT_EQ(first["requestTimeout"], 10000);
  EXPECT_EQ(first["fetchVariable"], nlohmann::json::array());
  EXPECT_EQ(first["authorization"], "");

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.count(good), 1u);
  const ActivatedJob& j = seen[good];
  EXPECT_EQ(j.Type, "cmd");
  EXPECT_EQ(j.BpmnProcessId, "proc-1");
  EXPECT_EQ(j.ElementId, "Task_1");
  EXPECT_EQ(j.CustomHeaders, R"({"config":"{\"a\":1}"})");
  EXPECT_EQ(j.Variables, R"({"#project":"p1"})");
  EXPECT_EQ(j.Retries, 5);
  EXPECT_EQ(j.Worker, "default");
  EXPECT_GT(j.Deadline, 0);
  EXPECT_EQ(seen[bad].CustomHeaders, "{not json");
  EXPECT_EQ(seen[bad].Variables, "[1,");
  EXPECT_EQ(gw.Job(good)["completion"]["variables"], R"({"done":true,"big":9007199254740993})");
}

TEST(Worker, ActivatesOnlyWhenTenOrFewerAreHeld) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  gw.EnqueueMany({{"type", "cmd"}}, 40);
  std::counting_semaphore<64> gate(0);
  std::atomic<int> started{0};
  auto w = OpenWorker(PlaintextClient(gw.Address()), "cmd", [&](JobClient& c, const ActivatedJob& job) {
    ++started;
    gate.acquire();
    EXPECT_TRUE(c.CompleteJob(job.Key, "").has_value());
  });
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return started == 4; }));
  auto requests = gw.Activations();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["maxJobsToActivate"], 32);

  // 32 held, then 11: several poll intervals pass without a request.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(gw.Activations().size(), 1u);
  gate.release(21);
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return started == 4 + 21; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(gw.Activations().size(), 1u);

  // The 22nd finished job brings the held count to 10.
  gate.release(1);
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return gw.Activations().size() >= 2; }));
  EXPECT_EQ(gw.Activations()[1]["maxJobsToActivate"], 22);

  gate.release(64);
  w->Close();
}

TEST(Worker, CloseWaitsForRunningHandlersAndDropsQueuedJobs) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  auto keys = gw.EnqueueMany({{"type", "cmd"}}, 10);
  std::counting_semaphore<64> gate(0);
  std::atomic<int> started{0}, finished{0};
  auto w = OpenWorker(PlaintextClient(gw.Address()), "cmd", [&](JobClient& c, const ActivatedJob& job) {
    ++started;
    gate.acquire();
    EXPECT_TRUE(c.CompleteJob(job.Key, "").has_value());
    ++finished;
  });
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return started == 4; }));
  // 10 held: the poller now waits on the gateway's long poll for 22 more.
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return gw.Activations().size() == 2; }));

  auto t0 = std::chrono::steady_clock::now();
  auto closing = std::async(std::launch::async, [&] { w->Close(); });
  EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout) << "Close returned while handlers ran";
  gate.release(64);
  closing.get();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(started, 4);
  EXPECT_EQ(finished, 4);
  // Far below the 10 s long poll: the waiting activation was cancelled.
  EXPECT_LT(took, 8s);
  w->AwaitClose();

  int completed = 0, untouched = 0;
  for (int64_t k : keys) {
    auto j = gw.Job(k);
    if (j["state"] == "completed") ++completed;
    if (j["state"] == "activated" && j["failures"].empty() && j["completion"].is_null()) ++untouched;
  }
  EXPECT_EQ(completed, 4);
  EXPECT_EQ(untouched, 6);
}

TEST(Worker, FailJobLowersRetriesUntilAnIncident) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  int64_t three = gw.Enqueue({{"type", "cmd"}, {"retries", 3}});
  int64_t one = gw.Enqueue({{"type", "cmd"}, {"retries", 1}});
  std::atomic<int> sendErrors{0};
  auto w = OpenWorker(PlaintextClient(gw.Address()), "cmd", [&](JobClient& c, const ActivatedJob& job) {
    if (!FailJob(Context::Background().WithTimeout(10s), c, job, "{}: 100% {}", "bad", job.Retries)) ++sendErrors;
  });
  ASSERT_TRUE(
      GatewayProcess::Eventually([&] { return State(gw, three) == "incident" && State(gw, one) == "incident"; }));
  w->Close();
  EXPECT_EQ(sendErrors, 0);

  const std::pair<int64_t, nlohmann::json> want[] = {
      {three, nlohmann::json::array({{{"retries", 2}, {"errorMessage", "bad: 100% 3"}, {"retryBackOff", 0}},
                                     {{"retries", 1}, {"errorMessage", "bad: 100% 2"}, {"retryBackOff", 0}},
                                     {{"retries", 0}, {"errorMessage", "bad: 100% 1"}, {"retryBackOff", 0}}})},
      {one, nlohmann::json::array({{{"retries", 0}, {"errorMessage", "bad: 100% 1"}, {"retryBackOff", 0}}})},
  };
  for (const auto& [key, failures] : want) EXPECT_EQ(gw.Job(key)["failures"], failures) << key;
}

TEST(Worker, CommandsForUnknownJobsReportTheGatewayError) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  auto client = PlaintextClient(gw.Address());
  ActivatedJob job;
  job.Key = 42;
  job.Retries = 3;
  auto failed = FailJob(Context::Background(), *client, job, "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("fail job 42: rpc error: code = NotFound desc = ", 0), 0u)
      << failed.error().Text();
  auto completed = client->CompleteJob(42, "{}");
  ASSERT_FALSE(completed.has_value());
  EXPECT_NE(completed.error().Text().find("code = NotFound"), std::string::npos);
}

TEST(Worker, ReportsFailedActivationsAndKeepsEveryJobReceived) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  struct Case {
    const char* name;
    nlohmann::json fault;
    std::string line;  // empty: nothing may be written
  };
  const std::string prefix = "Failed to activate jobs for worker 'default': ";
  const Case cases[] = {
      {"exhausted resources are not reported", {{"code", 8}, {"count", 3}}, ""},
      {"other errors are", {{"code", 13}, {"count", 1}}, prefix + "rpc error: code = Internal desc = injected fault\n"},
      {"a stream that breaks after its jobs",
       {{"code", 14}, {"count", 1}, {"afterBatch", true}},
       prefix + "rpc error: code = Unavailable desc = injected fault\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.Reset();
    gw.FailActivations(c.fault);
    auto keys = gw.EnqueueMany({{"type", "cmd"}}, 5);
    testing::StderrCapture err;
    auto w = OpenWorker(PlaintextClient(gw.Address()), "cmd", [&](JobClient& cl, const ActivatedJob& job) {
      EXPECT_TRUE(cl.CompleteJob(job.Key, "").has_value());
    });
    EXPECT_TRUE(GatewayProcess::Eventually([&] {
      for (int64_t k : keys) {
        if (State(gw, k) != "completed") return false;
      }
      return true;
    }));
    w->Close();
    std::string text = err.Text();
    if (c.line.empty()) {
      EXPECT_EQ(text.find("Failed to activate"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
    if (c.fault.value("afterBatch", false)) {
      for (int64_t k : keys) EXPECT_EQ(gw.Job(k)["activations"].size(), 1u) << "received once, handled once";
    }
  }
}

TEST(Worker, KeepsRetryingWhileTheGatewayIsDownAndResumes) {
  int port = testgw::FreePort();
  ASSERT_GT(port, 0);
  testing::StderrCapture err;
  std::atomic<int> handled{0};
  auto w = OpenWorker(PlaintextClient("127.0.0.1:" + std::to_string(port)), "cmd",
                      [&](JobClient& c, const ActivatedJob& job) {
                        if (c.CompleteJob(job.Key, "")) ++handled;
                      });
  const std::string line = "Failed to activate jobs for worker 'default': rpc error: code = Unavailable desc = ";
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return err.Text().find(line) != std::string::npos; }));

  GatewayProcess gw;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    START_GATEWAY(gw, port);
    int64_t key = gw.Enqueue({{"type", "cmd"}});
    ASSERT_TRUE(GatewayProcess::Eventually([&] { return State(gw, key) == "completed"; }, 30s));
    gw.Stop();
  }
  EXPECT_EQ(handled, 2);
  w->Close();
}

}  // namespace
}  // namespace svc::zeebe
