// Resolution costs: converting a typical node configuration, filling a
// string of many distinct placeholders, converting a configuration of many
// placeholders over large process variables (and one placeholder over the
// same variables), and one script fragment evaluation with and without a
// library.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "service/api/api.h"
#include "service/flow/api_lookups.h"
#include "service/flow/template.h"
#include "service/json/json.h"

namespace {

using svc::json::Value;

// The client is never called: every placeholder names a process variable
// or the clock. The look-ups go through the service's own adapter all the
// same, as a job's do.
svc::flow::Lookups& OfflineLookups() {
  static auto client = svc::api::NewClient(nullptr, svc::api::Options{});
  static svc::flow::ApiLookups lookups(*client);
  return lookups;
}

// A resolver with the default options.
const svc::flow::Resolver& Defaults() {
  static const svc::flow::Resolver resolver(svc::flow::Options{}, OfflineLookups());
  return resolver;
}

std::string Variables() {
  Value v = Value::object();
  v["#project"] = "p1";
  for (int i = 0; i < 10; ++i) v["v" + std::to_string(i)] = i % 2 ? Value(i * 1.5) : Value("text" + std::to_string(i));
  v["list"] = Value::array({1.0, 2.0, 3.0, 4.0});
  v["obj"] = Value::object({{"name", "pump"}, {"limits", Value::object({{"lo", 1.0}, {"hi", 9.0}})}});
  return svc::json::Marshal(v).value();
}

// 20 strings, 10 of them with one placeholder each (five whole-string, five
// embedded), spread over nested maps and lists, two keys with the marker.
Value Configuration() {
  Value c = Value::object();
  c["name"] = "system command";
  c["commandType"] = "node";
  c["nodeIds"] = Value::array({"n1", "n2", "${v0}"});
  c["@#$set"] = Value::object({{"level", "${v1}"}, {"mode", "auto"}, {"unit@#$", "kg"}});
  Value params = Value::array();
  for (int i = 2; i < 10; ++i) {
    params.push_back(Value::object(
        {{"key", "k" + std::to_string(i)},
         {"value", i % 2 ? "${v" + std::to_string(i) + "}" : "value ${v" + std::to_string(i) + "} now"}}));
  }
  c["params"] = params;
  c["note"] = "plain";
  return c;
}

void BM_ConvertVariable(benchmark::State& state) {
  const std::string vars = Variables();
  const Value config = Configuration();
  const auto ctx = svc::Context::Background();
  for (auto _ : state) {
    auto r = Defaults().ConvertVariable(ctx, vars, config);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ConvertVariable);

// One string with N distinct placeholders, each resolved by a clock look-up
// (no variables text to scan), so that the figures show how filling the
// string grows with N; the complexity fit should come out linear.
void BM_TemplateDistinctPlaceholders(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += "${#$time," + std::to_string(i) + "} ";
  const std::string vars = R"({"#project":"p1"})";
  const auto ctx = svc::Context::Background();
  for (auto _ : state) {
    auto r = Defaults().TemplateVariable(ctx, text, vars);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TemplateDistinctPlaceholders)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// {"#project":"p1","v0":0,...,"v<n-1>":n-1}: 40,000 members make 564 KiB,
// 10,000 make 125 KiB.
std::string ManyVariables(int64_t n) {
  Value v = Value::object();
  v["#project"] = "p1";
  for (int64_t i = 0; i < n; ++i) v["v" + std::to_string(i)] = double(i);
  return svc::json::Marshal(v).value();
}

// A configuration of N strings, each naming a different variable, half of
// them whole-string placeholders and half embedded in text, in an order
// unrelated to the variables' order. Were every look-up to scan the
// variables from their start, the conversion would grow with the square of
// N; the complexity fit should come out about linear.
void BM_ConvertManyPlaceholders(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string vars = ManyVariables(n);
  Value strings = Value::array();
  for (int64_t k = 0; k < n; ++k) {
    const std::string name = "v" + std::to_string((k * 7919) % n);  // 7919 is prime: a permutation of 0..n-1
    strings.push_back(k % 2 ? "${" + name + "}" : "value ${" + name + "} now");
  }
  const Value config = Value::object({{"params", strings}});
  const auto ctx = svc::Context::Background();
  for (auto _ : state) {
    auto r = Defaults().ConvertVariable(ctx, vars, config);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["variables_KiB"] = double(vars.size()) / 1024;
  state.SetComplexityN(n);
}
BENCHMARK(BM_ConvertManyPlaceholders)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->Complexity();

// The common job: one placeholder, which must not pay for an index of the
// variables. It names the member that comes last in the variables text, the
// farthest a look-up has to go. Arg: the number of variables (10: a typical
// job; 40,000: the 564 KiB above).
void BM_ConvertOnePlaceholder(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string vars = ManyVariables(n);
  std::string last;
  for (int64_t i = 0; i < n; ++i) last = std::max(last, "v" + std::to_string(i));
  Value config = Configuration();
  config["params"] = Value::array({Value::object({{"key", "k"}, {"value", "${" + last + "}"}})});
  config["nodeIds"] = Value::array({"n1", "n2"});
  config["@#$set"] = Value::object({{"mode", "auto"}});
  const auto ctx = svc::Context::Background();
  for (auto _ : state) {
    auto r = Defaults().ConvertVariable(ctx, vars, config);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ConvertOnePlaceholder)->Arg(10)->Arg(40000);

void Script(benchmark::State& state, const char* source) {
  svc::flow::Options options;
  options.Script.Trace = false;  // keep the standard output to the report
  const svc::flow::Resolver resolver(options, OfflineLookups());
  const std::string text = std::string(source);
  const std::string vset =
      svc::json::Marshal(Value::object({{"a", 21.0}, {"list", Value::array({1.0, 2.0, 3.0})}})).value();
  const auto ctx = svc::Context::Background();
  for (auto _ : state) {
    auto r = resolver.TemplateScript(ctx, text, vset);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_TemplateScriptPlain(benchmark::State& state) { Script(state, "${a}*2"); }
void BM_TemplateScriptLodash(benchmark::State& state) { Script(state, "_.sum(${list})"); }
BENCHMARK(BM_TemplateScriptPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TemplateScriptLodash)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
