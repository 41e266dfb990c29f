#include "service/management/endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

namespace svc::management {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  // Declared before ep so that it is destroyed after it: the pinger thread reads this flag through
  // the callback for as long as the endpoint runs.
  std::atomic<bool> redisUp{true};
  std::unique_ptr<Endpoint> ep;

  // Port 0 lets the system pick a free port, and Client asks the endpoint which one it got. ep
  // stays null if New fails.
  explicit Fixture(Health::Windows windows = {}, std::string addr = "127.0.0.1:0") {
    Options o;
    o.Addr = std::move(addr);
    o.JobType = "cmd";
    o.Version = "v9.9.9";
    o.PingRedis = [this] { return redisUp.load(); };
    o.PingInterval = 20ms;
    o.Windows = windows;
    auto made = Endpoint::New(std::move(o));
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    if (made) ep = std::move(*made);
  }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", ep->Port()); }
};

// Polls until the probe answers `status` (the pinger runs on its own thread).
int AwaitStatus(const Fixture& f, const char* path, int status) {
  // Tries up to 200 times, 10 ms apart, so it waits about two seconds plus the time of the
  // requests. The last status seen is returned, or -1 when there was no response, so a failed
  // expectation shows what the endpoint last said.
  int got = 0;
  for (int i = 0; i < 200; ++i) {
    auto res = f.Client().Get(path);
    got = res ? res->status : -1;
    if (got == status) break;
    std::this_thread::sleep_for(10ms);
  }
  return got;
}

TEST(ManagementEndpoint, RoutesMethodsAndUnknownPaths) {
  Fixture f;
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/health/live", 200},     {"GET", "/metrics", 200},     {"POST", "/metrics", 405},
      {"DELETE", "/health/ready", 405}, {"PUT", "/health/live", 405}, {"GET", "/nope", 404},
      {"GET", "/health", 404},          {"GET", "/metrics/x", 404},
  };
  for (const Case& c : cases) {
    httplib::Client cli = f.Client();
    // A known path with the wrong method gives 405 and an unknown path 404, with no prefix
    // matching: /health and /metrics/x are both unknown. A method name not listed here would be
    // sent as DELETE.
    httplib::Result res = std::string(c.method) == "GET"    ? cli.Get(c.path)
                          : std::string(c.method) == "POST" ? cli.Post(c.path, "", "text/plain")
                          : std::string(c.method) == "PUT"  ? cli.Put(c.path, "", "text/plain")
                                                            : cli.Delete(c.path);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
  }
}

TEST(ManagementEndpoint, ReadyNeedsStartupGatewayAndRedis) {
  // The two windows are far apart on purpose: 300 ms runs out well within AwaitStatus's two
  // seconds, while 60 s outlasts the test, so silence can bring ready down without touching live.
  Fixture f({.Live = 60s, .Ready = 300ms});
  observe::Observer& obs = observe::Get();

  EXPECT_EQ(AwaitStatus(f, "/health/ready", 503), 503);  // nothing happened yet
  obs.JobsActivated("cmd", 0);                           // a successful exchange without jobs
  EXPECT_EQ(AwaitStatus(f, "/health/ready", 503), 503);  // start-up not finished
  f.ep->StartupFinished();
  // The gateway exchange reported above has to be less than 300 ms old when this poll succeeds.
  // The waits in between cost little, since they return at the first 503.
  EXPECT_EQ(AwaitStatus(f, "/health/ready", 200), 200);

  // The gateway falls silent: ready goes DOWN once the window has passed,
  // live stays UP.
  EXPECT_EQ(AwaitStatus(f, "/health/ready", 503), 503);
  EXPECT_EQ(AwaitStatus(f, "/health/live", 200), 200);
  auto res = f.Client().Get("/health/ready");
  ASSERT_TRUE(res);
  auto doc = nlohmann::json::parse(res->body);
  EXPECT_EQ(doc["status"], "DOWN");
  // One component that is DOWN is enough to bring the overall status down; the others keep
  // reporting their own state.
  EXPECT_EQ(doc["components"]["gateway"]["status"], "DOWN");
  EXPECT_EQ(doc["components"]["redis"]["status"], "UP");
  EXPECT_EQ(doc["components"]["worker"]["started"], true);

  // Back again; then Redis stops answering PING.
  obs.JobsActivated("cmd", 1);
  EXPECT_EQ(AwaitStatus(f, "/health/ready", 200), 200);
  f.redisUp = false;
  EXPECT_EQ(AwaitStatus(f, "/health/ready", 503), 503);
}

TEST(ManagementEndpoint, LiveFollowsHeartbeats) {
  Fixture f({.Live = 200ms, .Ready = 30s});
  // A beat is identified by its kind and a number, so these two calls register two separate
  // threads.
  observe::Get().Heartbeat(observe::Beat::kPoller, 0);
  observe::Get().Heartbeat(observe::Beat::kHandler, 3);
  EXPECT_EQ(f.Client().Get("/health/live")->status, 200);
  // Only the poller keeps beating: the silent handler makes the process DOWN.
  int status = 0;
  // The poller beats about every 10 ms and never reaches the 200 ms window. The handler passes it
  // after roughly 20 rounds, well before the limit of 100.
  for (int i = 0; i < 100 && status != 503; ++i) {
    observe::Get().Heartbeat(observe::Beat::kPoller, 0);
    std::this_thread::sleep_for(10ms);
    status = f.Client().Get("/health/live")->status;
  }
  EXPECT_EQ(status, 503);
  auto doc = nlohmann::json::parse(f.Client().Get("/health/live")->body);
  // The silent handler is still counted; going stale does not remove a thread from the list.
  EXPECT_EQ(doc["components"]["worker"]["threads"], 2);
}

// The value of one sample line (`name{labels} value`) of a scrape, or -1.
double Sample(const std::string& text, const std::string& series) {
  // Each special character in the series name gets a backslash, as $& stands for the matched text:
  // {type="cmd"} becomes \{type="cmd"\}. With multiline, ^ and $ match at line ends, so a longer
  // name that merely contains the series is not taken for it.
  std::regex line(
      "^" + std::regex_replace(series, std::regex(R"([{}()\[\].*+?^$|\\])"), R"(\$&)") + R"( ([0-9.eE+-]+)$)",
      std::regex::multiline);
  std::smatch m;
  return std::regex_search(text, m, line) ? std::stod(m[1]) : -1;
}

TEST(ManagementEndpoint, MetricsCountWhatIsReported) {
  Fixture f;
  observe::Observer& obs = observe::Get();
  // Not ready before start-up has finished; live with no thread overdue.
  const std::string first = f.Client().Get("/metrics")->body;
  EXPECT_EQ(Sample(first, R"(syscmd_health_up{probe="ready"})"), 0) << first;
  EXPECT_EQ(Sample(first, R"(syscmd_health_up{probe="live"})"), 1) << first;
  f.ep->StartupFinished();
  obs.JobsActivated("cmd", 5);
  ASSERT_EQ(AwaitStatus(f, "/health/ready", 200), 200);
  for (int i = 0; i < 3; ++i) obs.JobHandled("cmd", observe::JobOutcome::kCompleted, 20ms);
  obs.JobHandled("cmd", observe::JobOutcome::kFailed, 2s);
  obs.JobsHeld(7, 4, 32);
  obs.ActivationFailed(14);
  obs.ActivationFailed(14);
  obs.AcknowledgementFailed("complete", 8);
  obs.ScriptEvaluated(observe::ScriptResult::kTimeout, 5s);
  obs.ScriptEvaluated(observe::ScriptResult::kOk, 1ms);
  obs.PlatformRequest("driver", 200, 3ms);
  obs.PlatformRequest("driver", 502, 3ms);
  obs.PlatformRequest("core", 0, 10s);
  obs.LedgerDecided(observe::LedgerOutcome::kSkippedDone);
  obs.LedgerDecided(observe::LedgerOutcome::kRedisError);
  obs.LedgerDecided(observe::LedgerOutcome::kRedisError);

  auto res = f.Client().Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& t = res->body;
  struct Want {
    const char* series;
    double value;
  } wants[] = {
      {R"(camunda_client_worker_job_activated_total{type="cmd"})", 5},
      {R"(camunda_client_worker_job_handled_total{type="cmd"})", 4},
      {R"(camunda_job_invocations_total{action="activated",type="cmd"})", 5},
      {R"(camunda_job_invocations_total{action="completed",type="cmd"})", 3},
      {R"(camunda_job_invocations_total{action="failed",type="cmd"})", 1},
      {R"(camunda_job_execution_time_seconds_count{type="cmd"})", 4},
      {R"(camunda_job_execution_time_seconds_bucket{type="cmd",le="0.025"})", 3},
      {R"(syscmd_worker_jobs{state="queued"})", 7},
      {R"(syscmd_worker_jobs{state="running"})", 4},
      {R"(syscmd_worker_jobs{state="max"})", 32},
      {R"(syscmd_worker_activation_errors_total{code="UNAVAILABLE"})", 2},
      {R"(syscmd_worker_acknowledgement_errors_total{code="RESOURCE_EXHAUSTED",command="complete"})", 1},
      {R"(syscmd_script_evaluations_total{result="timeout"})", 1},
      {R"(syscmd_script_evaluations_total{result="ok"})", 1},
      {R"(syscmd_script_evaluations_total{result="memory_limit"})", 0},
      {R"(syscmd_platform_requests_total{service="driver",status_class="2xx"})", 1},
      {R"(syscmd_platform_requests_total{service="driver",status_class="5xx"})", 1},
      {R"(syscmd_platform_requests_total{service="core",status_class="none"})", 1},
      {R"(syscmd_platform_request_seconds_count{service="driver"})", 2},
      {R"(syscmd_ledger_outcomes_total{outcome="skipped_done"})", 1},
      {R"(syscmd_ledger_outcomes_total{outcome="redis_error"})", 2},
      {R"(syscmd_ledger_outcomes_total{outcome="sent"})", 0},
      {R"(syscmd_build_info{version="v9.9.9"})", 1},
      {R"(syscmd_health_up{probe="ready"})", 1},
      {R"(syscmd_health_up{probe="live"})", 1},
  };
  for (const Want& w : wants) EXPECT_EQ(Sample(t, w.series), w.value) << w.series << "\n" << t;
  EXPECT_GT(Sample(t, "process_resident_memory_bytes"), 1e6);
  EXPECT_GE(Sample(t, "process_cpu_seconds_total"), 0);
  EXPECT_NE(t.find("# TYPE camunda_job_execution_time_seconds histogram"), std::string::npos);
}

TEST(ManagementEndpoint, ListensOnlyOnTheConfiguredAddress) {
  Fixture f;
  ASSERT_GT(f.ep->Port(), 0);
  // 127.0.0.2 is a loopback address too, but not the one configured.
  httplib::Client other("127.0.0.2", f.ep->Port());
  other.set_connection_timeout(1);
  // Were the socket bound to all interfaces, this request would be answered on the same port.
  EXPECT_FALSE(other.Get("/health/live"));
  EXPECT_TRUE(f.Client().Get("/health/live"));
}

TEST(ManagementEndpoint, BadAddressesAreRefusedAtStart) {
  // Covers an empty string, a missing host or port, a port that is not a number and one above
  // 65535. The error has to quote the address as it was given.
  for (const char* addr : {"", "9100", "localhost", "127.0.0.1:http", "127.0.0.1:70000", ":9100"}) {
    Options o;
    o.Addr = addr;
    auto made = Endpoint::New(std::move(o));
    ASSERT_FALSE(made.has_value()) << addr;
    EXPECT_NE(made.error().Text().find(std::string("\"") + addr + "\""), std::string::npos) << made.error().Text();
  }
  // The address is taken by another endpoint.
  Fixture first;
  // first keeps the port occupied until the test ends, so the conflict must come out of New itself
  // and not at a later request.
  const std::string taken = "127.0.0.1:" + std::to_string(first.ep->Port());
  Options o;
  o.Addr = taken;
  auto second = Endpoint::New(std::move(o));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "management endpoint cannot listen on \"" + taken + "\"");
}

}  // namespace
}  // namespace svc::management
