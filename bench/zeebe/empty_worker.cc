// The reference for the end-to-end load benchmark: the project's own job
// worker with default options and a handler that only completes the job
// with no variables. Whatever `cmd` spends per job beyond this program is
// the service's own work; what both spend is the worker's and the gateway's.
//
// Usage: bench_empty_worker GATEWAY_ADDRESS JOB_TYPE [--stream]
//
// Connects in plain text, as `cmd` does against the loopback stand-ins.
// Prints "ready" on standard output once the worker is open, runs until
// SIGTERM or SIGINT, then closes the worker (drain included) and exits 0.
// --stream turns on WorkerOptions::StreamEnabled.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "service/zeebe/zeebe.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: bench_empty_worker GATEWAY_ADDRESS JOB_TYPE [--stream]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  std::string jobType;
  bool stream = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stream") == 0) {
      stream = true;
    } else if (argv[i][0] == '-') {
      return Usage();
    } else if (address.empty()) {
      address = argv[i];
    } else if (jobType.empty()) {
      jobType = argv[i];
    } else {
      return Usage();
    }
  }
  if (address.empty() || jobType.empty()) return Usage();

  svc::zeebe::WorkerOptions options;
  options.StreamEnabled = stream;

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals are left for sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto client = svc::zeebe::NewZeebe({.GatewayAddress = address, .UsePlaintextConnection = true});
  if (!client) {
    std::fprintf(stderr, "bench_empty_worker: %s\n", client.error().Text().c_str());
    return 1;
  }
  auto worker = svc::zeebe::OpenWorker(
      *client, jobType,
      [](svc::zeebe::JobClient& jobs, const svc::zeebe::ActivatedJob& job) {
        // A refused completion leaves the job to the gateway's records, where
        // the benchmark sees it as not completed.
        (void)jobs.CompleteJob(job.Key, "");
      },
      options);
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  worker->Close();
  worker->AwaitClose();
  return 0;
}
