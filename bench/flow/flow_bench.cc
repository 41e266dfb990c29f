// Resolution costs: converting a typical node configuration, filling a
// string of many distinct placeholders, and one script fragment evaluation
// with and without a library.
#include <benchmark/benchmark.h>

#include <string>

#include "service/api/api.h"
#include "service/flow/template.h"
#include "service/json/json.h"

namespace {

using svc::json::Value;

// The client is never called: every placeholder names a process variable.
svc::api::Client& OfflineClient() {
  static auto client = svc::api::NewClient(nullptr, svc::api::Options{});
  return *client;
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
    auto r = svc::flow::ConvertVariable(ctx, OfflineClient(), vars, config);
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
    auto r = svc::flow::TemplateVariable(ctx, OfflineClient(), text, vars);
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

void Script(benchmark::State& state, const char* source) {
  svc::flow::Options options;
  options.Script.Trace = false;  // keep the standard output to the report
  svc::flow::SetOptions(options);
  const std::string text = std::string(source);
  const std::string vset =
      svc::json::Marshal(Value::object({{"a", 21.0}, {"list", Value::array({1.0, 2.0, 3.0})}})).value();
  const auto ctx = svc::Context::Background();
  for (auto _ : state) {
    auto r = svc::flow::TemplateScript(ctx, OfflineClient(), text, vset);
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
