// test-gateway's own rules, which the worker tests and the end-to-end tests
// rely on: long polling, activation timeouts, NOT_FOUND for commands on
// jobs that are not activated, job streams, and job text that is not UTF-8.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "fixture.h"
#include "service/zeebe/gateway.grpc.pb.h"

namespace svc::zeebe {
namespace {

using testgw::GatewayProcess;
using namespace std::chrono_literals;
namespace pb = gateway_protocol;
using nlohmann::json;

std::vector<int64_t> Activate(ZeebeClient& c, int64_t timeoutMs, int64_t requestTimeoutMs) {
  ActivateRequest req{{"t", "probe", timeoutMs, {}}, 32, requestTimeoutMs, 20s};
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

// The calls below go through the generated stub, so that they see exactly
// what the gateway writes.
std::unique_ptr<pb::Gateway::Stub> NewStub(const GatewayProcess& gw) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);  // polls of many large jobs
  return pb::Gateway::NewStub(grpc::CreateCustomChannel(gw.Address(), grpc::InsecureChannelCredentials(), args));
}

std::vector<pb::ActivatedJob> Poll(pb::Gateway::Stub& stub, const std::string& type, int64_t requestTimeoutMs) {
  grpc::ClientContext ctx;
  pb::ActivateJobsRequest req;
  req.set_type(type);
  req.set_worker("poller");
  req.set_timeout(60000);
  req.set_maxjobstoactivate(100);
  req.set_requesttimeout(requestTimeoutMs);
  auto reader = stub.ActivateJobs(&ctx, req);
  std::vector<pb::ActivatedJob> jobs;
  pb::ActivateJobsResponse resp;
  while (reader->Read(&resp)) jobs.insert(jobs.end(), resp.jobs().begin(), resp.jobs().end());
  auto status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  return jobs;
}

std::vector<int64_t> KeysOf(const std::vector<pb::ActivatedJob>& jobs) {
  std::vector<int64_t> keys;
  for (const auto& j : jobs) keys.push_back(j.key());
  return keys;
}

// One StreamActivatedJobs call. With reading, a thread collects what
// arrives; without, nothing is read (a client that has stalled).
class JobStream {
 public:
  JobStream(pb::Gateway::Stub& stub, const std::string& type, const std::string& worker, bool reading = true) {
    pb::StreamActivatedJobsRequest req;
    req.set_type(type);
    req.set_worker(worker);
    req.set_timeout(60000);
    reader_ = stub.StreamActivatedJobs(&ctx_, req);
    if (reading) {
      thread_ = std::thread([this] {
        pb::ActivatedJob j;
        while (reader_->Read(&j)) {
          std::lock_guard lock(mu_);
          jobs_.push_back(j);
        }
      });
    }
  }
  ~JobStream() {
    Cancel();
    Finish();
  }

  std::vector<pb::ActivatedJob> Jobs() {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  std::vector<int64_t> Keys() { return KeysOf(Jobs()); }
  void Cancel() { ctx_.TryCancel(); }
  // Waits for the call's end (the gateway's, or Cancel()).
  grpc::Status Finish() {
    if (thread_.joinable()) thread_.join();
    if (!status_) status_ = reader_->Finish();
    return *status_;
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<pb::ActivatedJob>> reader_;
  std::thread thread_;
  std::optional<grpc::Status> status_;
  std::mutex mu_;
  std::vector<pb::ActivatedJob> jobs_;  // guarded by mu_
};

// Jobs only go to a stream once the gateway has registered it.
bool OpenStreams(GatewayProcess& gw, size_t n) {
  return GatewayProcess::Eventually([&] {
    size_t open = 0;
    for (const auto& s : gw.Streams()) open += s["open"].get<bool>();
    return open == n;
  });
}

TEST(TestGateway, StreamsGetTheJobsThatBecomeActivatableAfterTheyOpenBeforeLongPolls) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  auto stub = NewStub(gw);
  int64_t before = gw.Enqueue({{"type", "t"}});
  JobStream a(*stub, "t", "streamer");
  JobStream b(*stub, "t", "streamer");
  ASSERT_TRUE(OpenStreams(gw, 2));
  auto streams = gw.Streams();
  EXPECT_EQ(streams[0]["type"], "t");
  EXPECT_EQ(streams[0]["worker"], "streamer");
  EXPECT_EQ(streams[0]["timeout"], 60000);

  // The job from before the streams is left to polling.
  EXPECT_EQ(KeysOf(Poll(*stub, "t", -1)), std::vector<int64_t>{before});
  auto waiting = std::async(std::launch::async, [&] { return Poll(*stub, "t", 1500); });
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return gw.Activations().size() == 2; }));
  auto created = gw.EnqueueMany({{"type", "t"}}, 4);
  EXPECT_TRUE(waiting.get().empty()) << "a long poll took a job while streams were open";
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return a.Keys().size() + b.Keys().size() == 4; }));
  EXPECT_FALSE(a.Keys().empty());
  EXPECT_FALSE(b.Keys().empty());

  const auto pushed = a.Jobs().front();
  EXPECT_EQ(pushed.worker(), "streamer");
  EXPECT_EQ(pushed.type(), "t");
  EXPECT_EQ(pushed.variables(), "{}");
  auto record = gw.Job(pushed.key());
  EXPECT_EQ(record["state"], "activated");
  EXPECT_TRUE(record["activations"][0]["stream"].is_number()) << record.dump();
  EXPECT_EQ(record["activations"][0]["deadline"], pushed.deadline());

  // A failure with retries left makes it activatable again after the open
  // streams: pushed once more (at once, or after its back-off).
  for (int64_t backOffMs : {0, 300}) {
    SCOPED_TRACE(backOffMs);
    grpc::ClientContext ctx;
    pb::FailJobRequest fail;
    fail.set_jobkey(pushed.key());
    fail.set_retries(2);
    fail.set_retrybackoff(backOffMs);
    pb::FailJobResponse resp;
    ASSERT_TRUE(stub->FailJob(&ctx, fail, &resp).ok());
    ASSERT_TRUE(GatewayProcess::Eventually([&] { return gw.Job(pushed.key())["state"] == "activated"; }));
  }
  auto again = gw.Job(pushed.key());
  EXPECT_EQ(again["activations"].size(), 3u);
  EXPECT_EQ(again["retries"], 2);
  EXPECT_TRUE(again["activations"][2].contains("stream")) << again.dump();
  // The gateway records the activation when it starts the write; the reader
  // may take a moment longer to hand the job over.
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return a.Keys().size() + b.Keys().size() >= 6; }));
  EXPECT_EQ(a.Keys().size() + b.Keys().size(), 6u);
}

TEST(TestGateway, AStalledStreamTakesNoMoreThanItWritesAndAFailedWriteGivesTheJobBack) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  auto stub = NewStub(gw);
  JobStream stalled(*stub, "t", "stalled", /*reading=*/false);
  ASSERT_TRUE(OpenStreams(gw, 1));
  // Large enough for the transport's windows to fill after a few jobs.
  const std::string big = json{{"blob", std::string(256 * 1024, 'x')}}.dump();
  const int total = 40;
  auto keys = gw.EnqueueMany({{"type", "t"}, {"variables", big}}, total);

  auto states = [&] {
    std::map<std::string, int> n;
    for (auto k : keys) n[gw.Job(k)["state"].get<std::string>()]++;
    return n;
  };
  // Taken once the count has stopped moving for a second: room to take
  // more, if it would.
  int taken = 0;
  ASSERT_TRUE(GatewayProcess::Eventually(
      [&] {
        int now = states()["activated"];
        bool settled = now > 0 && now == taken;
        taken = now;
        if (!settled) std::this_thread::sleep_for(1s);
        return settled;
      },
      60s));
  EXPECT_LT(taken, total) << "the stream took more jobs than it could write";
  // The rest wait for a stream that can take them, not for polls.
  EXPECT_TRUE(Poll(*stub, "t", -1).empty());

  stalled.Cancel();
  EXPECT_EQ(stalled.Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return !gw.Streams()[0]["open"].get<bool>(); }));
  // The job whose write was cut short is activatable again; the written
  // ones stay activated for the stream's worker.
  std::vector<int64_t> returned, written;
  for (auto k : keys) {
    auto j = gw.Job(k);
    if (j["activations"].empty()) continue;
    (j["state"] == "activated" ? written : returned).push_back(k);
    EXPECT_EQ(j["worker"], "stalled");
  }
  EXPECT_EQ(returned.size(), 1u);
  // The write that was blocked when the client cancelled may still be
  // reported as done by gRPC; the stream then takes one more job, whose
  // write is the one that fails.
  EXPECT_GE(written.size() + returned.size(), static_cast<size_t>(taken));
  EXPECT_LE(written.size() + returned.size(), static_cast<size_t>(taken) + 1);
  auto polled = KeysOf(Poll(*stub, "t", -1));
  EXPECT_EQ(polled.size(), static_cast<size_t>(total) - written.size());
  for (auto k : returned) EXPECT_NE(std::find(polled.begin(), polled.end(), k), polled.end());
}

TEST(TestGateway, AStreamFaultEndsTheStreamsOfItsTypeWithItsStatus) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  auto stub = NewStub(gw);
  JobStream broken(*stub, "a", "w");
  JobStream other(*stub, "b", "w");
  ASSERT_TRUE(OpenStreams(gw, 2));
  int64_t pushed = gw.Enqueue({{"type", "a"}});
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return broken.Keys().size() == 1; }));

  gw.BreakStreams({{"type", "a"}, {"code", 14}, {"message", "broken on purpose"}});
  auto status = broken.Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "broken on purpose");
  // The two streams were opened at once: the gateway may list either first.
  std::map<std::string, bool> open;
  for (const auto& st : gw.Streams()) open[st["type"].get<std::string>()] = st["open"].get<bool>();
  EXPECT_EQ(open, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
  EXPECT_EQ(gw.Job(pushed)["state"], "activated");

  // With the stream gone, a new job waits for polling.
  int64_t later = gw.Enqueue({{"type", "a"}});
  EXPECT_EQ(KeysOf(Poll(*stub, "a", -1)), std::vector<int64_t>{later});
  int64_t forOther = gw.Enqueue({{"type", "b"}});
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return other.Keys() == std::vector<int64_t>{forOther}; }));
}

TEST(TestGateway, JobTextThatIsNotUtf8ArrivesIntact) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  auto stub = NewStub(gw);
  const std::string variables = "{\"name\":\"caf\xe9 \xff\xfe\"}";  // Latin-1 and stray bytes
  const std::string headers = "{\"config\":\"\xc3\x28\"}";          // a broken two-byte sequence
  // Base64 of the two texts above.
  const json raw = {{"type", "t"},
                    {"variables", {{"ignored", true}}},
                    {"variablesBase64", "eyJuYW1lIjoiY2Fm6SD//iJ9"},
                    {"customHeadersBase64", "eyJjb25maWciOiLDKCJ9"}};
  int64_t odd = gw.Enqueue(raw);
  int64_t normal = gw.Enqueue({{"type", "t"}, {"variables", {{"n", 1}}}});

  auto polled = Poll(*stub, "t", -1);
  ASSERT_EQ(KeysOf(polled), (std::vector<int64_t>{odd, normal}));
  EXPECT_EQ(polled[0].variables(), variables);
  EXPECT_EQ(polled[0].customheaders(), headers);
  EXPECT_EQ(polled[1].variables(), "{\"n\":1}");
  auto shown = gw.Job(odd);  // lossy, but shown
  EXPECT_NE(shown["variables"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos) << shown.dump();

  JobStream stream(*stub, "t", "w");
  ASSERT_TRUE(OpenStreams(gw, 1));
  int64_t streamed = gw.Enqueue(raw);
  ASSERT_TRUE(GatewayProcess::Eventually([&] { return stream.Keys() == std::vector<int64_t>{streamed}; }));
  EXPECT_EQ(stream.Jobs()[0].variables(), variables);
  EXPECT_EQ(stream.Jobs()[0].customheaders(), headers);

  // Short base64 groups decode too; malformed base64 is refused.
  for (const auto& [text, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}}) {
    int64_t k = gw.Enqueue({{"type", "short"}, {"variablesBase64", text}});
    auto got = Poll(*stub, "short", -1);
    ASSERT_EQ(KeysOf(got), std::vector<int64_t>{k});
    EXPECT_EQ(got[0].variables(), bytes) << text;
  }
  for (const char* bad : {"YQ", "YQ=a", "Y===", "Y!==", "=AAA"}) {
    EXPECT_THROW(gw.Enqueue({{"type", "t"}, {"variablesBase64", bad}}), std::runtime_error) << bad;
  }
}

}  // namespace
}  // namespace svc::zeebe
