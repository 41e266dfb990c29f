// The job worker against test-gateway: what it asks for, when it asks, how
// it acknowledges, how it drains on close, how it reports failures and
// events, and how it rides out a gateway that goes away.
#include "service/zeebe/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "service/observe/observer.h"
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

// A failure reported by a handler carries the worker's retry backoff: the
// engine offers the job again no sooner, and it then completes.
TEST(Worker, AFailedJobComesBackAfterTheRetryBackoff) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  const int64_t key = gw.Enqueue({{"type", "cmd"}, {"retries", 3}});
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> failedBefore, started;
  WorkerOptions o;
  o.RetryBackoff = 2000ms;
  auto w = OpenWorker(
      PlaintextClient(gw.Address()), "cmd",
      [&](JobClient& c, const ActivatedJob& job) {
        std::unique_lock lock(mu);
        started.push_back(std::chrono::steady_clock::now());
        if (started.size() == 1) {
          failedBefore.push_back(std::chrono::steady_clock::now());
          lock.unlock();
          EXPECT_TRUE(FailJob(Context::Background().WithTimeout(10s), c, job, "refused").has_value());
          return;
        }
        lock.unlock();
        EXPECT_TRUE(c.CompleteJob(job.Key, "").has_value());
      },
      o);
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return State(gw, key) == "completed"; }));
  w->Close();
  std::lock_guard lock(mu);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_GE(started[1] - failedBefore[0], 2000ms);
  EXPECT_EQ(gw.Job(key)["failures"],
            nlohmann::json::array({{{"retries", 2}, {"errorMessage", "refused"}, {"retryBackOff", 2000}}}));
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

// Counts what the worker reports to the process's observer.
class CountingObserver final : public observe::Observer {
 public:
  CountingObserver() { EXPECT_TRUE(observe::Install(this)); }
  ~CountingObserver() override { observe::Uninstall(this); }

  void JobsActivated(std::string_view, int count) override {
    std::lock_guard lock(mu_);
    activated_ += count;
  }
  void JobHandled(std::string_view, observe::JobOutcome outcome, Duration) override {
    std::lock_guard lock(mu_);
    ++handled_[outcome];
  }
  void JobsHeld(int queued, int running, int maxJobsActive) override {
    std::lock_guard lock(mu_);
    held_ = {queued, running, maxJobsActive};
    maxHeld_ = std::max(maxHeld_, queued + running);
  }
  void ActivationFailed(int code) override {
    std::lock_guard lock(mu_);
    activationFailures_.push_back({code, std::chrono::steady_clock::now()});
  }
  void AcknowledgementFailed(std::string_view command, int code) override {
    std::lock_guard lock(mu_);
    ackFailures_.push_back(std::string(command) + ":" + std::to_string(code));
  }
  void Heartbeat(observe::Beat who, int slot) override {
    std::lock_guard lock(mu_);
    ++beats_[{who, slot}];
  }

  int Activated() {
    std::lock_guard lock(mu_);
    return activated_;
  }
  int Handled(observe::JobOutcome o) {
    std::lock_guard lock(mu_);
    return handled_[o];
  }
  std::array<int, 3> Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  int MaxHeld() {
    std::lock_guard lock(mu_);
    return maxHeld_;
  }
  std::vector<int> ActivationFailures() {
    std::lock_guard lock(mu_);
    std::vector<int> codes;
    for (const auto& f : activationFailures_) codes.push_back(f.Code);
    return codes;
  }
  // When the failures from the n-th on were reported.
  std::vector<std::chrono::steady_clock::time_point> ActivationFailureTimes(size_t from) {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::steady_clock::time_point> times;
    for (size_t i = from; i < activationFailures_.size(); ++i) times.push_back(activationFailures_[i].At);
    return times;
  }
  std::vector<std::string> AcknowledgementFailures() {
    std::lock_guard lock(mu_);
    return ackFailures_;
  }
  int Beats(observe::Beat who, int slot) {
    std::lock_guard lock(mu_);
    return beats_[{who, slot}];
  }

 private:
  struct Failure {
    int Code;
    std::chrono::steady_clock::time_point At;
  };
  std::mutex mu_;
  int activated_ = 0;                                   // guarded by mu_
  std::map<observe::JobOutcome, int> handled_;          // guarded by mu_
  std::array<int, 3> held_{-1, -1, -1};                 // guarded by mu_
  int maxHeld_ = 0;                                     // guarded by mu_
  std::vector<Failure> activationFailures_;             // guarded by mu_
  std::vector<std::string> ackFailures_;                // guarded by mu_
  std::map<std::pair<observe::Beat, int>, int> beats_;  // guarded by mu_
};

TEST(Worker, SendsItsOptionsAndActivatesAtTheirThreshold) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  gw.EnqueueMany({{"type", "cmd"}}, 10);
  WorkerOptions o;
  o.Name = "w-1";
  o.MaxJobsActive = 5;
  o.Concurrency = 1;
  o.Timeout = 60s;
  o.RequestTimeout = 2s;
  o.PollThreshold = 0.4;  // activate again at 2 held
  o.TenantIds = {"t1", "t2"};
  std::counting_semaphore<64> gate(0);
  std::atomic<int> started{0};
  auto w = OpenWorker(
      PlaintextClient(gw.Address()), "cmd",
      [&](JobClient& c, const ActivatedJob& job) {
        ++started;
        gate.acquire();
        EXPECT_TRUE(c.CompleteJob(job.Key, "").has_value());
      },
      o);
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return started == 1; }));
  auto requests = gw.Activations();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["worker"], "w-1");
  EXPECT_EQ(requests[0]["timeout"], 60000);
  EXPECT_EQ(requests[0]["maxJobsToActivate"], 5);
  EXPECT_EQ(requests[0]["requestTimeout"], 2000);
  EXPECT_EQ(requests[0]["tenantIds"], nlohmann::json::array({"t1", "t2"}));
  EXPECT_EQ(gw.Jobs()[0]["worker"], "w-1");

  // 5 held, then 3: above the threshold, no request.
  gate.release(2);
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return started == 3; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(gw.Activations().size(), 1u);
  gate.release(1);
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return gw.Activations().size() >= 2; }));
  EXPECT_EQ(gw.Activations()[1]["maxJobsToActivate"], 3);

  gate.release(64);
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return started == 10; }));
  // The poller now waits on a 2 s long poll; Close cancels it.
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  w->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST(Worker, ReportsFailedActivationsAndKeepsEveryJobReceived) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  struct Case {
    const char* name;
    nlohmann::json fault;
    std::string line;
    const char* level;
  };
  const std::string prefix = "Failed to activate jobs for worker 'default': rpc error: code = ";
  const Case cases[] = {
      {"exhausted resources, at warning level",
       {{"code", 8}, {"count", 3}},
       prefix + "ResourceExhausted desc = injected fault",
       "level=warning"},
      {"other errors", {{"code", 13}, {"count", 1}}, prefix + "Internal desc = injected fault", "level=error"},
      {"a stream that breaks after its jobs",
       {{"code", 14}, {"count", 1}, {"afterBatch", true}},
       prefix + "Unavailable desc = injected fault",
       "level=error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.Reset();
    // A job type of its own, for the jobs and the faults: the previous
    // case's cancelled long poll may still wait in the gateway, or reach it
    // only now, and would take them.
    const std::string type = "cmd-" + std::to_string(&c - cases);
    nlohmann::json fault = c.fault;
    fault["type"] = type;
    gw.FailActivations(fault);
    auto keys = gw.EnqueueMany({{"type", type}}, 5);
    testing::LogCapture log;
    CountingObserver observer;
    auto w = OpenWorker(PlaintextClient(gw.Address()), type, [&](JobClient& cl, const ActivatedJob& job) {
      EXPECT_TRUE(cl.CompleteJob(job.Key, "").has_value());
    });
    EXPECT_TRUE(GatewayProcess::Eventually([&] {
      for (int64_t k : keys) {
        if (State(gw, k) != "completed") return false;
      }
      return true;
    }));
    // A call that fails after its batch reports the failure only after the
    // jobs of that batch may have completed; a worker already stopping
    // reports none.
    const int failures = c.fault["count"].get<int>();
    EXPECT_TRUE(GatewayProcess::Eventually(
        [&] { return observer.ActivationFailures().size() >= static_cast<size_t>(failures); }));
    w->Close();
    // One line per failed call, none for the calls that succeeded.
    EXPECT_EQ(log.Count({c.line, c.level}), failures) << log.Text();
    EXPECT_EQ(log.Count({"Failed to activate"}), failures) << log.Text();
    EXPECT_EQ(observer.ActivationFailures(), std::vector<int>(failures, c.fault["code"].get<int>()));
    EXPECT_EQ(observer.Activated(), 5);
    if (c.fault.value("afterBatch", false)) {
      for (int64_t k : keys) EXPECT_EQ(gw.Job(k)["activations"].size(), 1u) << "received once, handled once";
    }
  }
}

TEST(Worker, BacksOffWhileTheGatewayIsDownAndUsesItSoonAfterItReturns) {
  int port = testgw::FreePort();
  ASSERT_GT(port, 0);
  testing::LogCapture log;
  CountingObserver observer;
  std::atomic<int> handled{0};
  auto w = OpenWorker(PlaintextClient("127.0.0.1:" + std::to_string(port)), "cmd",
                      [&](JobClient& c, const ActivatedJob& job) {
                        if (c.CompleteJob(job.Key, "")) ++handled;
                      });
  // Delays of 50 ms x 1.6^n (±10 %) allow at most 10 calls in 8 s; the
  // former fixed 100 ms interval made 80.
  std::this_thread::sleep_for(8s);
  const int attempts = static_cast<int>(observer.ActivationFailures().size());
  EXPECT_GE(attempts, 5);
  EXPECT_LE(attempts, 11);
  // One line per attempt (the two counts are read a moment apart).
  const std::string line = "Failed to activate jobs for worker 'default': rpc error: code = Unavailable desc = ";
  EXPECT_LE(std::abs(log.Count({line}) - attempts), 1) << log.Text();

  GatewayProcess gw;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The backoff now waits up to 5 s, but the poller calls again as soon
    // as the channel has reconnected, which takes well under a second.
    START_GATEWAY(gw, port);
    auto back = std::chrono::steady_clock::now();
    int64_t key = gw.Enqueue({{"type", "cmd"}});
    ASSERT_TRUE(GatewayProcess::Eventually([&] { return State(gw, key) == "completed"; }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - back, 2s);
    gw.Stop();
    // A successful call reset the backoff: the first failures after it
    // come 50 and 80 ms apart, where the backoff reached before the gateway
    // returned would space them by seconds. Time them from the first one,
    // which waits for the gateway's stop to be noticed.
    const size_t before = observer.ActivationFailures().size();
    ASSERT_TRUE(GatewayProcess::Eventually([&] { return observer.ActivationFailures().size() >= before + 3; }, 30s));
    const auto times = observer.ActivationFailureTimes(before);
    EXPECT_LT(times[2] - times[0], 1500ms);
  }
  EXPECT_EQ(handled, 2);
  w->Close();
}

TEST(Worker, AcknowledgesUnderItsOwnDeadlineAndRetriesRefusals) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  struct Case {
    const char* name;
    std::string command;   // what the handler sends
    nlohmann::json fault;  // injected refusals, or null
    std::string error;     // empty: the call succeeds; else a part of its error
    std::string state;
    std::vector<std::string> ackFailures;
  };
  const Case cases[] = {
      {"a context that has expired is not used", "complete", nullptr, "", "completed", {}},
      {"unavailable is retried",
       "complete",
       {{"command", "complete"}, {"code", 14}, {"count", 3}},
       "",
       "completed",
       {}},
      {"exhausted resources are retried",
       "complete",
       {{"command", "complete"}, {"code", 8}, {"count", 2}},
       "",
       "completed",
       {}},
      {"fail is retried too", "fail", {{"command", "fail"}, {"code", 14}, {"count", 2}}, "", "incident", {}},
      {"other refusals are not retried",
       "complete",
       {{"command", "complete"}, {"code", 13}, {"count", 1}},
       "code = Internal desc = injected fault",
       "activated",
       {"complete:13"}},
      {"retries end with the deadline",
       "complete",
       {{"command", "complete"}, {"code", 14}, {"count", 1000}},
       "code = Unavailable desc = injected fault",
       "activated",
       {"complete:14"}},
      // The same rules for a completion whose answer comes after the handler
      // has returned.
      {"async completes", "complete-async", nullptr, "", "completed", {}},
      {"async unavailable is retried",
       "complete-async",
       {{"command", "complete"}, {"code", 14}, {"count", 3}},
       "",
       "completed",
       {}},
      {"async other refusals are not retried",
       "complete-async",
       {{"command", "complete"}, {"code", 13}, {"count", 1}},
       "code = Internal desc = injected fault",
       "activated",
       {"complete:13"}},
  };
  WorkerOptions o;
  o.AcknowledgementTimeout = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.Reset();
    if (!c.fault.is_null()) gw.FailCommands(c.fault);
    const std::string type = "cmd-" + std::to_string(&c - cases);
    int64_t key = gw.Enqueue({{"type", type}, {"retries", 3}});
    CountingObserver observer;
    std::promise<errors::Status> result;
    auto w = OpenWorker(
        PlaintextClient(gw.Address()), type,
        [&](JobClient& cl, const ActivatedJob& job) {
          // The job's own context ran out while its command ran.
          auto expired = Context::Background().WithTimeout(0s);
          if (c.command == "complete-async") {
            cl.CompleteJobAsync(expired, job.Key, "", [&](errors::Status st) { result.set_value(std::move(st)); });
            return;
          }
          result.set_value(c.command == "complete" ? cl.CompleteJob(expired, job.Key, "")
                                                   : cl.FailJob(expired, job.Key, 0, "no"));
        },
        o);
    auto sent = result.get_future().get();
    w->Close();
    if (c.error.empty()) {
      EXPECT_TRUE(sent.has_value()) << sent.error().Text();
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_NE(sent.error().Text().find(c.error), std::string::npos) << sent.error().Text();
    }
    EXPECT_EQ(State(gw, key), c.state);
    EXPECT_EQ(observer.AcknowledgementFailures(), c.ackFailures);
  }
}

// A job whose completion is sent asynchronously is held until the answer has
// been handled: with room for one job, the next is activated only after the
// first one's completion, which here is refused three times before it lands,
// long after its handler returned.
TEST(Worker, AnAsyncCompletionHoldsItsJobUntilTheAnswer) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  gw.FailCommands({{"command", "complete"}, {"code", 14}, {"count", 3}});
  auto keys = gw.EnqueueMany({{"type", "cmd"}, {"retries", 3}}, 2);
  WorkerOptions o;
  o.MaxJobsActive = 1;
  o.Concurrency = 1;
  std::mutex mu;
  std::map<int64_t, double> returned;  // guarded by mu; epoch ms at which each handler returned
  auto w = OpenWorker(
      PlaintextClient(gw.Address()), "cmd",
      [&](JobClient& cl, const ActivatedJob& job) {
        cl.CompleteJobAsync(Context::Background(), job.Key, "", [](errors::Status) {});
        std::lock_guard lock(mu);
        returned[job.Key] =
            std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
      },
      o);
  ASSERT_TRUE(GatewayProcess::Eventually(
      [&] { return State(gw, keys[0]) == "completed" && State(gw, keys[1]) == "completed"; }));
  w->Close();
  auto first = gw.Job(keys[0]);
  auto second = gw.Job(keys[1]);
  std::lock_guard lock(mu);
  EXPECT_LT(returned[keys[0]], first["completedAt"].get<double>());
  EXPECT_GE(second["activatedAt"].get<double>(), first["completedAt"].get<double>());
}

// The open streams of a job type at the gateway.
int OpenStreams(GatewayProcess& gw, const std::string& type) {
  int n = 0;
  for (const auto& st : gw.Streams()) n += st["type"] == type && st["open"].get<bool>();
  return n;
}

// How a job reached its worker: "stream" or "poll".
std::string Route(GatewayProcess& gw, int64_t key) {
  auto activations = gw.Job(key)["activations"];
  if (activations.empty()) return "none";
  return activations.back().contains("stream") ? "stream" : "poll";
}

// With streaming on, a job created while the worker waits is pushed to it at
// once, not left for the next poll: with a long poll interval, jobs created
// one at a time all arrive through the stream and complete.
TEST(Worker, StreamedJobsAreHandledWithoutWaitingForAPoll) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  WorkerOptions o;
  o.StreamEnabled = true;
  o.PollInterval = 60s;
  o.RequestTimeout = 60s;
  auto w = OpenWorker(
      PlaintextClient(gw.Address()), "cmd",
      [](JobClient& cl, const ActivatedJob& job) { EXPECT_TRUE(cl.CompleteJob(job.Key, "{}").has_value()); }, o);
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return OpenStreams(gw, "cmd") == 1; }));
  auto streams = gw.Streams();
  EXPECT_EQ(streams[0]["worker"], "default");
  EXPECT_EQ(streams[0]["timeout"], 300000);
  for (int i = 0; i < 5; ++i) {
    int64_t key = gw.Enqueue({{"type", "cmd"}, {"retries", 3}});
    ASSERT_TRUE(GatewayProcess::Eventually([&] { return State(gw, key) == "completed"; }, 5s)) << i;
    EXPECT_EQ(Route(gw, key), "stream") << i;
  }
  // The backfill does not long-poll: it would keep its slots reserved.
  auto activations = gw.Activations();
  ASSERT_FALSE(activations.empty());
  EXPECT_EQ(activations[0]["requestTimeout"], -1);
  w->Close();
}

// A stream that the gateway breaks is opened again; jobs created meanwhile
// are taken by polling, those created after through the new stream, and
// none is lost. While every slot is taken the stream is not read, so the
// worker never holds more than MaxJobsActive.
TEST(Worker, ABrokenStreamIsReopenedAndAFullWorkerStopsReadingIt) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  CountingObserver observer;
  WorkerOptions o;
  o.StreamEnabled = true;
  o.MaxJobsActive = 3;
  o.Concurrency = 1;
  std::counting_semaphore<100> gate(0);
  auto w = OpenWorker(
      PlaintextClient(gw.Address()), "cmd",
      [&](JobClient& cl, const ActivatedJob& job) {
        gate.acquire();
        EXPECT_TRUE(cl.CompleteJob(job.Key, "{}").has_value());
      },
      o);
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return OpenStreams(gw, "cmd") == 1; }));
  gw.BreakStreams({{"code", 14}, {"message", "broken on purpose"}});
  auto keys = gw.EnqueueMany({{"type", "cmd"}, {"retries", 3}}, 2);
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return gw.Streams().size() >= 2 && OpenStreams(gw, "cmd") == 1; }));
  auto later = gw.EnqueueMany({{"type", "cmd"}, {"retries", 3}}, 8);
  keys.insert(keys.end(), later.begin(), later.end());
  // Full: one running, two queued, the rest left at the gateway or in
  // gRPC's buffers.
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return observer.Activated() >= 3; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(observer.Activated(), 3);
  gate.release(100);
  ASSERT_TRUE(GatewayProcess::Eventually([&] {
    for (auto key : keys) {
      if (State(gw, key) != "completed") return false;
    }
    return true;
  }));
  EXPECT_LE(observer.MaxHeld(), 3);
  EXPECT_EQ(observer.Activated(), 10);
  EXPECT_EQ(Route(gw, later.back()), "stream");
  w->Close();
}

// Opens a worker on 24 jobs whose first four handlers wait for the gate:
// four running, twenty queued.
// With `async`, the handlers complete through CompleteJobAsync and a job
// counts as finished when its answer has been handled.
struct DrainFixture {
  DrainFixture(std::chrono::milliseconds shutdownTimeout, std::chrono::milliseconds jobTime, bool async) {
    std::string err = gw.Start(testing::GatewayBinary());
    EXPECT_EQ(err, "");
    keys = gw.EnqueueMany({{"type", "cmd"}, {"retries", 3}}, 24);
    WorkerOptions o;
    o.ShutdownTimeout = shutdownTimeout;
    // A hand-back must come back at once, whatever a handler's failure would
    // wait.
    o.RetryBackoff = 60s;
    w = OpenWorker(
        PlaintextClient(gw.Address()), "cmd",
        [this, jobTime, async](JobClient& c, const ActivatedJob& job) {
          if (++started <= 4) gate.acquire();
          std::this_thread::sleep_for(jobTime);
          if (async) {
            c.CompleteJobAsync(Context::Background(), job.Key, "", [this](errors::Status st) {
              EXPECT_TRUE(st.has_value()) << st.error().Text();
              ++finished;
            });
            return;
          }
          EXPECT_TRUE(c.CompleteJob(job.Key, "").has_value());
          ++finished;
        },
        o);
    EXPECT_TRUE(GatewayProcess::Eventually([&] { return started == 4; }));
  }
  ~DrainFixture() {
    // Handlers left running by Close still use this fixture.
    gate.release(64);
    GatewayProcess::Eventually([&] { return finished == started; });
  }

  // Every job is completed, or handed back untouched; returns how many were
  // handed back.
  int CheckOutcomes() {
    int handedBack = 0;
    for (int64_t k : keys) {
      auto j = gw.Job(k);
      if (j["state"] == "completed") {
        EXPECT_TRUE(j["failures"].empty()) << j.dump();
        continue;
      }
      EXPECT_EQ(j["state"], "activatable") << j.dump();
      EXPECT_EQ(j["failures"],
                nlohmann::json::array({{{"retries", 3},
                                        {"errorMessage", "job worker 'default' stopped before starting the job"},
                                        {"retryBackOff", 0}}}))
          << j.dump();
      ++handedBack;
    }
    return handedBack;
  }

  GatewayProcess gw;
  std::vector<int64_t> keys;
  std::counting_semaphore<64> gate{0};
  std::atomic<int> started{0}, finished{0};
  std::unique_ptr<JobWorker> w;
};

// A stop starts no queued job: those go back at once, while the running
// ones are still held up, and the running ones then finish within the
// shutdown timeout. Completions sent asynchronously keep their jobs held
// through the drain.
TEST(Worker, CloseStartsNoQueuedJobAndHandsThemBackWhileTheRunningOnesFinish) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "CompleteJobAsync" : "CompleteJob");
    testing::LogCapture log;
    DrainFixture f(10s, 100ms, async);
    ASSERT_TRUE(f.w);
    auto closing = std::async(std::launch::async, [&] { f.w->Close(); });
    auto handedBack = [&] {
      int n = 0;
      for (int64_t k : f.keys) n += State(f.gw, k) == "activatable";
      return n;
    };
    ASSERT_TRUE(GatewayProcess::Eventually([&] { return handedBack() == 20; })) << handedBack();
    EXPECT_EQ(f.finished, 0) << "the running jobs were still held up";
    f.gate.release(4);
    closing.get();
    EXPECT_EQ(f.started, 4) << "a queued job started after the stop";
    EXPECT_EQ(f.finished, 4);
    EXPECT_EQ(f.CheckOutcomes(), 20);
    EXPECT_EQ(f.gw.Activations().size(), 1u);
    EXPECT_EQ(log.Count({"handed back 20 of 20"}), 1) << log.Text();
    EXPECT_EQ(log.Count({"stopped with jobs still running"}), 0) << log.Text();
  }
}

TEST(Worker, CloseLeavesJobsStillRunningAtTheTimeoutAndNamesThem) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "CompleteJobAsync" : "CompleteJob");
    testing::LogCapture log;
    DrainFixture f(300ms, 0ms, async);
    ASSERT_TRUE(f.w);
    auto t0 = std::chrono::steady_clock::now();
    f.w->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "Close waited for the running handlers";
    f.w->AwaitClose();
    EXPECT_EQ(f.started, 4);
    std::string text = log.Text();
    auto line = text.find("stopped with jobs still running");
    ASSERT_NE(line, std::string::npos) << text;
    std::vector<int64_t> running;
    for (int64_t k : f.keys) {
      if (State(f.gw, k) == "activated") running.push_back(k);
    }
    ASSERT_EQ(running.size(), 4u);
    for (int64_t k : running) EXPECT_NE(text.find(std::to_string(k), line), std::string::npos) << k;

    // The running ones still complete when their handlers return.
    f.gate.release(4);
    ASSERT_TRUE(GatewayProcess::Eventually([&] { return f.finished == 4; }));
    EXPECT_EQ(f.CheckOutcomes(), 20);
  }
}

TEST(Worker, ReportsJobsAndHeartbeatsToTheObserver) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  gw.FailActivations({{"code", 13}});
  int64_t once = gw.Enqueue({{"type", "cmd"}, {"variables", {{"do", "complete"}}}});
  int64_t twice = gw.Enqueue({{"type", "cmd"}, {"variables", {{"do", "twice"}}}});
  int64_t fail = gw.Enqueue({{"type", "cmd"}, {"variables", {{"do", "fail"}}}});
  CountingObserver observer;
  WorkerOptions o;
  o.Concurrency = 2;
  auto w = OpenWorker(
      PlaintextClient(gw.Address()), "cmd",
      [&](JobClient& c, const ActivatedJob& job) {
        if (job.Variables.find("fail") != std::string::npos) {
          EXPECT_TRUE(c.FailJob(job.Key, 0, "no").has_value());
          return;
        }
        EXPECT_TRUE(c.CompleteJob(job.Key, "").has_value());
        // Refused: the job is completed already.
        if (job.Variables.find("twice") != std::string::npos) {
          EXPECT_FALSE(c.CompleteJob(job.Key, "").has_value());
        }
      },
      o);
  ASSERT_TRUE(GatewayProcess::Eventually([&] {
    return State(gw, once) == "completed" && State(gw, twice) == "completed" && State(gw, fail) == "incident";
  }));
  // A job's state changes when its acknowledgement arrives, its events come
  // once its handler has returned: wait for the last of them.
  ASSERT_TRUE(GatewayProcess::Eventually([&] {
    return observer.Handled(observe::JobOutcome::kFailed) == 1 &&
           observer.Handled(observe::JobOutcome::kCompleted) == 2 && observer.Held()[1] == 0;
  }));
  EXPECT_EQ(observer.Activated(), 3);
  EXPECT_EQ(observer.ActivationFailures(), std::vector<int>{13});
  EXPECT_EQ(observer.AcknowledgementFailures(), std::vector<std::string>{"complete:5"});
  EXPECT_EQ(observer.Held(), (std::array<int, 3>{0, 0, 32}));

  // Idle: the poller waits on the 10 s long poll, the handlers for jobs;
  // each still beats.
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return gw.Activations().size() >= 3; }));
  int poller = observer.Beats(observe::Beat::kPoller, 0);
  int first = observer.Beats(observe::Beat::kHandler, 0);
  int second = observer.Beats(observe::Beat::kHandler, 1);
  std::this_thread::sleep_for(4500ms);
  EXPECT_GE(observer.Beats(observe::Beat::kPoller, 0), poller + 1);
  EXPECT_GE(observer.Beats(observe::Beat::kHandler, 0), first + 1);
  EXPECT_GE(observer.Beats(observe::Beat::kHandler, 1), second + 1);
  EXPECT_EQ(gw.Activations().size(), 3u) << "still in the same long poll";
  w->Close();
}

TEST(Worker, TakesResponsesUpToTheMessageLimit) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  // Above gRPC's default receive limit of 4 MiB.
  const std::string big(4200000, 'x');
  struct Case {
    const char* name;
    int limit;
    bool taken;
  };
  const Case cases[] = {{"the default limit", kDefaultMaxMessageSize, true}, {"a lower limit", 1 << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.Reset();
    const std::string type = "cmd-" + std::to_string(&c - cases);
    int64_t key = gw.Enqueue({{"type", type}, {"variables", {{"blob", big}}}});
    ClientSettings s;
    s.Address = gw.Address();
    s.Plaintext = true;
    s.MaxMessageSize = c.limit;
    auto client = NewZeebeClient(s);
    ASSERT_TRUE(client.has_value());
    testing::LogCapture log;
    std::atomic<size_t> size{0};
    auto w = OpenWorker(*client, type, [&](JobClient& cl, const ActivatedJob& job) {
      size = job.Variables.size();
      EXPECT_TRUE(cl.CompleteJob(job.Key, "").has_value());
    });
    if (c.taken) {
      EXPECT_TRUE(GatewayProcess::Eventually([&] { return State(gw, key) == "completed"; }));
      EXPECT_GT(size, big.size());
    } else {
      EXPECT_TRUE(GatewayProcess::Eventually([&] {
        return log.Count({"Failed to activate jobs", "code = ResourceExhausted", "level=warning"}) > 0;
      })) << log.Text();
      EXPECT_EQ(size, 0u);
    }
    w->Close();
  }
}

}  // namespace
}  // namespace svc::zeebe
