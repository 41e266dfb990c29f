// Resident memory of the script engine under the service's load shape: four
// long-lived threads, each with its own engine as the job handler threads
// have, alternating a lodash script and a moment script. Prints VmRSS and
// VmHWM from /proc/self/status before the first evaluation, after a warm-up
// and after every quarter of the run, then the median time per evaluation.
//
//   script_rss [evaluations per thread, default 2500] [threads, default 4]
//
// The figures are the whole process's, so run it alone; the machine's other
// load changes the timings, not the memory.
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/script/engine.h"
#include "service/script/js_source.h"

namespace {

using svc::json::Value;
using svc::script::DoScript;
using svc::script::FunctionSource;

// Kilobytes of one /proc/self/status field ("VmRSS", "VmHWM").
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

void Report(const char* stage) {
  std::printf("%-22s VmRSS %7.1f MiB   VmHWM %7.1f MiB\n", stage, StatusKiB("VmRSS") / 1024.0,
              StatusKiB("VmHWM") / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int perThread = argc > 1 ? std::atoi(argv[1]) : 2500;
  const int threadCount = argc > 2 ? std::atoi(argv[2]) : 4;
  constexpr int kWarmup = 20;
  constexpr int kQuarters = 4;

  svc::script::Init();
  Report("start");

  std::vector<std::string> stages{"warm-up"};
  for (int q = 1; q <= kQuarters; ++q)
    stages.push_back(std::to_string(perThread * q / kQuarters * threadCount) + " evaluations");
  size_t stage = 0;
  std::barrier sync(threadCount, [&]() noexcept { Report(stages.at(stage++).c_str()); });

  std::mutex mu;
  std::vector<double> ms;
  int failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      svc::script::Options options;
      options.Trace = false;
      const std::string lodash = FunctionSource(R"(_.sum(_.map(c["list"], x => x * 2)))");
      const std::string moment =
          FunctionSource(R"(moment.utc(c["at"]).add(c["days"], "days").format("YYYY-MM-DD HH:mm"))");
      const std::vector<Value> lodashArgs{Value{{"list", {1.0, 2.0, 3.0, 4.0, 5.0}}}};
      const std::vector<Value> momentArgs{Value{{"at", "2024-03-01T10:00:00Z"}, {"days", double(t)}}};
      std::vector<double> mine;
      int failed = 0;
      auto run = [&](int n, bool timed) {
        for (int i = 0; i < n; ++i) {
          const auto start = std::chrono::steady_clock::now();
          auto r = i % 2 ? DoScript(moment, momentArgs, options) : DoScript(lodash, lodashArgs, options);
          if (timed)
            mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
          if (!r) ++failed;
        }
      };
      run(kWarmup, false);
      sync.arrive_and_wait();
      for (int q = 0; q < kQuarters; ++q) {
        run(perThread / kQuarters, true);
        sync.arrive_and_wait();
      }
      std::lock_guard lock(mu);
      ms.insert(ms.end(), mine.begin(), mine.end());
      failures += failed;
    });
  }
  for (auto& th : threads) th.join();
  std::sort(ms.begin(), ms.end());
  std::printf("median %.3f ms  p95 %.3f ms per evaluation over %zu, %d failed\n", ms.empty() ? 0 : ms[ms.size() / 2],
              ms.empty() ? 0 : ms[ms.size() * 95 / 100], ms.size(), failures);
  return failures == 0 ? 0 : 1;
}
