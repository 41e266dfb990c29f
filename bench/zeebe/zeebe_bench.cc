// Job throughput against test-gateway, which runs as a child process on
// this machine (so the figures include the gateway's share of the CPU).
//
// BM_WorkerCompletes: jobs per second that the job worker completes with a
// handler that does nothing but complete the job. Each iteration enqueues
// one batch through the control port and waits until every job of it has
// been completed.
// BM_GatewayAlone: the same batches served to a trivial client (activate up
// to 32, complete each, repeat; one to four client threads), to show how
// much of the worker's figure is the gateway's own limit.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "service/zeebe/gateway.grpc.pb.h"
#include "service/zeebe/worker.h"
#include "test_gateway/gateway_process.h"

namespace {

constexpr int kBatch = 2000;

testgw::GatewayProcess* gateway = nullptr;

void BM_WorkerCompletes(benchmark::State& state) {
  gateway->Reset();
  svc::zeebe::ClientSettings s;
  s.Address = gateway->Address();
  s.Plaintext = true;
  s.KeepAlive = std::chrono::milliseconds(45000);
  auto client = svc::zeebe::NewZeebeClient(s).value();
  std::mutex mu;
  std::condition_variable cv;
  int64_t completed = 0;
  auto worker =
      svc::zeebe::OpenWorker(client, "bench", [&](svc::zeebe::JobClient& c, const svc::zeebe::ActivatedJob& job) {
        if (!c.CompleteJob(job.Key, "")) return;
        std::lock_guard lock(mu);
        ++completed;
        cv.notify_all();
      });
  int64_t target = 0;
  for (auto _ : state) {
    gateway->EnqueueMany({{"type", "bench"}, {"variables", {{"#project", "p1"}, {"n", 1}}}}, kBatch);
    target += kBatch;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return completed >= target; });
  }
  worker->Close();
  state.SetItemsProcessed(target);
}
BENCHMARK(BM_WorkerCompletes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_GatewayAlone(benchmark::State& state) {
  if (state.thread_index() == 0) gateway->Reset();
  auto channel = grpc::CreateChannel(gateway->Address(), grpc::InsecureChannelCredentials());
  auto stub = gateway_protocol::Gateway::NewStub(channel);
  const std::string type = "alone-" + std::to_string(state.thread_index());
  int64_t completed = 0;
  for (auto _ : state) {
    gateway->EnqueueMany({{"type", type}, {"variables", {{"#project", "p1"}, {"n", 1}}}}, kBatch / state.threads());
    int left = kBatch / state.threads();
    while (left > 0) {
      grpc::ClientContext ctx;
      gateway_protocol::ActivateJobsRequest req;
      req.set_type(type);
      req.set_worker("bench");
      req.set_timeout(300000);
      req.set_maxjobstoactivate(32);
      req.set_requesttimeout(10000);
      auto reader = stub->ActivateJobs(&ctx, req);
      gateway_protocol::ActivateJobsResponse resp;
      while (reader->Read(&resp)) {
        for (const auto& j : resp.jobs()) {
          grpc::ClientContext cctx;
          gateway_protocol::CompleteJobRequest creq;
          creq.set_jobkey(j.key());
          gateway_protocol::CompleteJobResponse cresp;
          if (stub->CompleteJob(&cctx, creq, &cresp).ok()) {
            --left;
            ++completed;
          }
        }
      }
      reader->Finish();
    }
  }
  state.SetItemsProcessed(completed);
}
BENCHMARK(BM_GatewayAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testgw::GatewayProcess gw;
  std::string err = gw.Start(TEST_GATEWAY_BIN);
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  gateway = &gw;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
