// Path look-ups in a variables text of about 10 KB, shaped like the process
// variables of a job: compact, members in ascending key order, record
// pointers, a few dozen device objects with nested members and arrays.
//
// The headline figure is BM_KeyPath3/last: a 3-level key path whose first
// key is the document's last member, so the scan skips nearly all of it.
// BM_TreeReference does the same look-up by parsing the text into a tree
// first, as a yardstick measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "service/jsonpath/path.h"

namespace {

std::string VariablesText() {
  std::string s = "{";
  s += R"("#$node":{"_tableName":"node","id":"64f0c2a9e1b3d4a5f6a7b8c9","name":"boiler feed pump"},)";
  s += R"("#project":"p-20231107-industrial",)";
  char buf[512];
  for (int k = 0; k < 38; ++k) {
    std::snprintf(buf, sizeof buf,
                  R"("device_%03d":{"alarms":[{"code":%d,"level":"warn","text":"temperature \"high\""},)"
                  R"({"code":%d,"level":"info","text":"ok"}],"id":"dev-%03d","location":{"line":"L%d",)"
                  R"("x":%d.25,"y":-%d.5e-1},"name":"sensor %03d","online":%s,"readings":[%d.5,%d.25,%d,null]},)",
                  k, 100 + k, 200 + k, k, k % 4, k * 3, k, k, k % 3 ? "true" : "false", k, k + 1, k + 2);
    s += buf;
  }
  s += R"("operator":"张三","shift":"night","threshold":75.5,)";
  s += R"("zone":{"id":"z-9","sensor":{"unit":"C","value":42.125},"tags":["north","hall-3"]})";
  s += "}";
  return s;
}

const std::string& Doc() {
  static const std::string doc = VariablesText();
  return doc;
}

void Run(benchmark::State& state, const char* path) {
  const std::string& doc = Doc();
  const svc::jsonpath::Result check = svc::jsonpath::Get(doc, path);
  if (!check.exists()) state.SkipWithError("path not found");
  for (auto _ : state) {
    svc::jsonpath::Result r = svc::jsonpath::Get(doc, path);
    benchmark::DoNotOptimize(r);
  }
  state.counters["doc_bytes"] = double(doc.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_KeyPath3(benchmark::State& state, const char* path) { Run(state, path); }
BENCHMARK_CAPTURE(BM_KeyPath3, last, "zone.sensor.value");
BENCHMARK_CAPTURE(BM_KeyPath3, middle, "device_019.location.x");
BENCHMARK_CAPTURE(BM_KeyPath3, first, "#$node.name");

void BM_Notation(benchmark::State& state, const char* path) { Run(state, path); }
BENCHMARK_CAPTURE(BM_Notation, count, "zone.tags.#");
BENCHMARK_CAPTURE(BM_Notation, query, "device_037.alarms.#(level==\"info\").code");
BENCHMARK_CAPTURE(BM_Notation, multipath, "{zone.id,threshold,operator}");

void BM_TreeReference(benchmark::State& state) {
  const std::string& doc = Doc();
  for (auto _ : state) {
    const nlohmann::json tree = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(tree["zone"]["sensor"]["value"].get<double>());
  }
}
BENCHMARK(BM_TreeReference);

}  // namespace

BENCHMARK_MAIN();
