// Codec speed on a process-variables document of about 10 KB. nlohmann's own
// dump/parse run beside ours as the in-process reference: compare ratios,
// not absolute times.
#include <benchmark/benchmark.h>

#include <string>

#include "service/json/json.h"

namespace {

using svc::json::Value;

// Deterministic stand-in for a job's variables: project and user fields,
// device readings with mixed numbers, Chinese texts and nested lists.
const std::string& VariablesText() {
  static const std::string text = [] {
    Value v = Value::object();
    v["#project"] = "6c1f0a3e9b2d4f7a8e5c1b0d";
    v["operator"] = Value{{"id", "u-1001"}, {"name", "张工"}, {"roles", Value::array({"admin", "ops"})}};
    Value devices = Value::array();
    for (int i = 0; i < 58; ++i) {
      Value d = Value::object();
      d["id"] = "node-" + std::to_string(i);
      d["name"] = "设备 <" + std::to_string(i) + "> & 传感器";
      d["temperature"] = 20.0 + i * 0.37;
      d["pressure"] = 101325.0 + i * 13;
      d["online"] = i % 3 != 0;
      d["tags"] = Value::array({"line-" + std::to_string(i % 4), "zone-a"});
      d["updatedAt"] = 1.7e12 + i * 1000.0;
      devices.push_back(std::move(d));
    }
    v["devices"] = std::move(devices);
    v["threshold"] = 0.000125;
    v["note"] = "温度超过阈值时执行系统指令\n第二行";
    return *svc::json::Marshal(v);
  }();
  return text;
}

void BM_Marshal(benchmark::State& state) {
  Value v = *svc::json::Unmarshal(VariablesText());
  for (auto _ : state) benchmark::DoNotOptimize(svc::json::Marshal(v));
  state.SetBytesProcessed(state.iterations() * VariablesText().size());
  state.counters["doc_bytes"] = static_cast<double>(VariablesText().size());
}
BENCHMARK(BM_Marshal);

void BM_Unmarshal(benchmark::State& state) {
  const std::string& text = VariablesText();
  for (auto _ : state) benchmark::DoNotOptimize(svc::json::Unmarshal(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Unmarshal);

void BM_ReferenceDump(benchmark::State& state) {
  Value v = Value::parse(VariablesText());
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
  state.SetBytesProcessed(state.iterations() * VariablesText().size());
}
BENCHMARK(BM_ReferenceDump);

void BM_ReferenceParse(benchmark::State& state) {
  const std::string& text = VariablesText();
  for (auto _ : state) benchmark::DoNotOptimize(Value::parse(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ReferenceParse);

}  // namespace
