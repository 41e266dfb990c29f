// One script evaluation with a fresh global, side by side with the reference
// runtime's vm (fresh context, reused Script of the two libraries) run from
// node_vm.js in the same process run. Per-evaluation median and p95 are
// reported as counters (milliseconds), with the ratio to the reference; the
// thread benchmark reports the resident set after 10,000 and 20,000
// evaluations on 4 threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/script/engine.h"
#include "service/script/js_source.h"

namespace {

using svc::json::Value;
using svc::script::DoScript;
using svc::script::FunctionSource;
using svc::script::Options;

Options Quiet() {
  Options o;
  o.Trace = false;  // the trace lines would measure the terminal
  return o;
}

struct Percentiles {
  double median = 0;
  double p95 = 0;
};

Percentiles Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

// The reference figures, measured once per run.
const Value& NodeReference() {
  static const Value results = [] {
    std::string cmd = std::string("node ") + SCRIPT_BENCH_NODE_SCRIPT + " " + SCRIPT_BENCH_NODE_MODULES + " 2000";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    Value v = Value::parse(out, nullptr, false);
    return v.is_discarded() ? Value::object() : v;
  }();
  return results;
}

void RunCase(benchmark::State& state, const std::string& body, const Value& table, const char* nodeCase) {
  const std::string script = FunctionSource(body);
  const std::vector<Value> args{table};
  const Options options = Quiet();
  for (int i = 0; i < 50; ++i) benchmark::DoNotOptimize(DoScript(script, args, options));
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = DoScript(script, args, options);
    const auto end = std::chrono::steady_clock::now();
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  const Percentiles p = Summarise(ms);
  state.counters["median_ms"] = p.median;
  state.counters["p95_ms"] = p.p95;
  const Value& node = NodeReference();
  if (node.contains(nodeCase)) {
    const double nodeMedian = node[nodeCase]["median_ms"].get<double>();
    state.counters["node_median_ms"] = nodeMedian;
    state.counters["node_p95_ms"] = node[nodeCase]["p95_ms"].get<double>();
    state.counters["ratio_to_node"] = nodeMedian > 0 ? p.median / nodeMedian : 0;
  }
}

void BM_FreshGlobal_Expression(benchmark::State& state) {
  RunCase(state, R"(c["a"]*2)", Value{{"a", 21.0}}, "expression");
}
BENCHMARK(BM_FreshGlobal_Expression)->Iterations(2000)->Unit(benchmark::kMillisecond);

void BM_FreshGlobal_LodashSum(benchmark::State& state) {
  RunCase(state, R"(_.sum(c["list"]))", Value{{"list", {1.0, 2.0, 3.0, 4.0, 5.0}}}, "lodash_sum");
}
BENCHMARK(BM_FreshGlobal_LodashSum)->Iterations(2000)->Unit(benchmark::kMillisecond);

// The reference without libraries, for scale: what a bare context costs.
void BM_NodeVm_ExpressionWithoutLibraries(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NodeReference());
  const Value& node = NodeReference();
  if (node.contains("expression_no_libraries")) {
    state.counters["node_median_ms"] = node["expression_no_libraries"]["median_ms"].get<double>();
    state.counters["node_p95_ms"] = node["expression_no_libraries"]["p95_ms"].get<double>();
  }
}
BENCHMARK(BM_NodeVm_ExpressionWithoutLibraries)->Iterations(1);

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Four long-lived threads, each with its own engine as the handler threads
// have, alternate the two scripts; the resident set is sampled after a
// warm-up, after 10,000 evaluations in all and after 20,000.
void BM_FourThreads_Resident(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> samples;
    std::barrier sync(4, [&samples]() noexcept { samples.push_back(ResidentMiB()); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&sync] {
        const Options options = Quiet();
        const std::string expr = FunctionSource(R"(c["a"]*2)");
        const std::string sum = FunctionSource(R"(_.sum(c["list"]))");
        const std::vector<Value> exprArgs{Value{{"a", 21.0}}};
        const std::vector<Value> sumArgs{Value{{"list", {1.0, 2.0, 3.0}}}};
        auto run = [&](int n) {
          for (int i = 0; i < n; ++i) {
            benchmark::DoNotOptimize(i % 2 ? DoScript(expr, exprArgs, options) : DoScript(sum, sumArgs, options));
          }
        };
        run(100);
        sync.arrive_and_wait();
        run(2500);
        sync.arrive_and_wait();
        run(2500);
        sync.arrive_and_wait();
      });
    }
    for (auto& th : threads) th.join();
    state.counters["rss_after_warmup_MiB"] = samples.at(0);
    state.counters["rss_after_10k_MiB"] = samples.at(1);
    state.counters["rss_after_20k_MiB"] = samples.at(2);
  }
}
BENCHMARK(BM_FourThreads_Resident)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
