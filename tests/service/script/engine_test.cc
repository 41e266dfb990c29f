#include "service/script/engine.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/script/js_source.h"
#include "support/proc_status.h"

namespace svc::script {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

Options Quiet() {
  Options o;
  o.Trace = false;
  return o;
}

json::Value Table(const char* text) { return json::Value::parse(text); }

TEST(DoScript, ResultTextAndNativeValue) {
  struct Case {
    std::string body;      // operand of the handler's return
    std::string args;      // the argument table
    std::string text;      // ToString of the result
    std::string native;    // the native value as JSON
    bool integer = false;  // native held as an integer
  };
  const Case cases[] = {
      {R"(c["a"]*2)", R"({"a":21})", "42", "42", true},
      {R"(c["a"]+1)", R"({"a":2})", "3", "3", true},
      {R"(c["a"]/4)", R"({"a":2})", "0.5", "0.5"},
      {R"(c["a"])", R"({"a":3.0})", "3", "3", true},
      {"2**31", "{}", "2147483648", "2147483648.0"},
      {"1e21", "{}", "1e+21", "1e21"},
      {"-1/3", "{}", "-0.3333333333333333", "-0.3333333333333333"},
      {R"(c["a"] > 1)", R"({"a":2})", "true", "true"},
      {"null", "{}", "null", "null"},
      {"undefined", "{}", "undefined", "null"},
      {R"(c["b"] + "!")", R"({"b":"kg"})", "kg!", R"("kg!")"},
      {R"(c["名"])", R"({"名":"值"})", "值", R"("值")"},
      {"[1, 'a', null, [2]]", "{}", "1,a,,2", R"([1,"a",null,[2]])"},
      {"({x: 1, y: {z: [true]}})", "{}", "[object Object]", R"({"x":1,"y":{"z":[true]}})"},
      {R"(c["o"])", R"({"o":{"k":[1.5,"s",null]}})", "[object Object]", R"({"k":[1.5,"s",null]})"},
      {"({f: function () {}, s: Symbol('x'), u: undefined})", "{}", "[object Object]",
       R"({"f":null,"s":null,"u":null})"},
      {"(function () { var o = {a: 1}; o.self = o; return o; })()", "{}", "[object Object]", R"({"a":1,"self":null})"},
      {"new Date(0)", "{}", "", R"("1970-01-01T00:00:00.000Z")"},
      {"Object.keys(c).length", R"({"a":1,"b":2})", "2", "2", true},
  };
  for (const auto& c : cases) {
    auto r = DoScript(FunctionSource(c.body), {Table(c.args.c_str())}, Quiet());
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(r->Text, c.text) << c.body;
    }
    EXPECT_EQ(r->Native, json::Value::parse(c.native)) << c.body << " gave " << r->Native.dump();
    EXPECT_EQ(r->Native.is_number_integer(), c.integer) << c.body;
  }
}

TEST(DoScript, Errors) {
  struct Case {
    std::string script;
    std::string prefix;
    std::string detail;
  };
  const Case cases[] = {
      {FunctionSource(R"(c["a"] +* 2)"), "脚本执行错误,", "SyntaxError"},
      {"throw new Error('top')", "脚本执行错误,", "Error: top"},
      {"var x = 1;", "脚本函数获取错误", ""},
      {"var handler = 42;", "脚本函数获取错误", ""},
      {FunctionSource(R"(c["missing"].x)"), "脚本函数执行错误,", "TypeError"},
      {FunctionSource("(function () { throw 'plain'; })()"), "脚本函数执行错误,", "plain"},
      {FunctionSource("(function f() { return f() + 1; })()"), "脚本函数执行错误,", "recursion"},
  };
  for (const auto& c : cases) {
    auto r = DoScript(c.script, {Table("{}")}, Quiet());
    ASSERT_FALSE(r.has_value()) << c.script;
    EXPECT_THAT(r.error().Text(), StartsWith(c.prefix)) << c.script;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.detail)) << c.script;
    if (c.prefix == "脚本函数获取错误") {
      EXPECT_EQ(r.error().Text(), c.prefix);
    }
  }
}

// A script's text is compiled once per thread and then reused; every run
// still starts from a fresh global, whatever the run before it changed, and
// still has the script's source (handler.toString reads it back).
TEST(DoScript, ReusedScriptGetsAFreshGlobalEachTime) {
  const std::string handler =
      "function handler(c) { var seen = [runs, typeof globalThis.mark, typeof Object.prototype.polluted, "
      "typeof leaked, typeof _.leak].join(); globalThis.mark = 1; Object.prototype.polluted = 1; leaked = 1; "
      "_.leak = 1; return seen + ',' + handler.toString().length; }";
  const std::string want = "1,undefined,undefined,undefined,undefined," + std::to_string(handler.size());
  for (int i = 0; i < 3; ++i) {
    // A new string each time: the cache must not keep pointing into it.
    const std::string script = "var runs = (globalThis.runs || 0) + 1; " + handler;
    auto r = DoScript(script, {Table("{}")}, Quiet());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Text, want) << "run " << i;
  }
}

// Job A then job B on one thread: B sees nothing of what A defined, changed
// or left queued, nor of how A ended.
TEST(DoScript, NothingOfOneJobReachesTheNext) {
  const Options quiet = Quiet();
  Options shortTime = Quiet();
  shortTime.TimeLimit = std::chrono::milliseconds(200);
  Options smallHeap = Quiet();
  smallHeap.MemoryLimitBytes = size_t{64} << 20;
  smallHeap.TimeLimit = std::chrono::milliseconds(20000);
  struct Case {
    std::string a;            // job A's whole program
    const Options* aOptions;  // A's limits
    std::string aError;       // A's failure, empty when A succeeds
    std::string b;            // job B's handler body
    std::string want;         // ToString of B's result
  };
  const Case cases[] = {
      // At the top of the program, where both make globals.
      {"var x=1; y=2; " + FunctionSource("x+y"), &quiet, "", "typeof x+typeof y", "undefinedundefined"},
      {FunctionSource(R"(Array.prototype.join=()=>"p")"), &quiet, "", "[1,2].join()", "1,2"},
      {FunctionSource("Object.prototype.z=1"), &quiet, "", "({}).z", "undefined"},
      {FunctionSource(R"(/(s3cret)/.exec("s3cret"))"), &quiet, "", "RegExp.$1", ""},
      {FunctionSource(R"(moment.updateLocale("en",{months:Array(12).fill("X")}))"), &quiet, "",
       R"(moment.utc(0).format("MMMM"))", "January"},
      {FunctionSource("_.map=null"), &quiet, "", "_.map([1],v=>v+1)[0]", "2"},
      {FunctionSource("Promise.resolve().then(()=>{globalThis.q=1})"), &quiet, "", "typeof q", "undefined"},
      {FunctionSource("(function () { while (true) {} })()"), &shortTime,
       "脚本函数执行错误,script timed out after 200 ms", "1+1", "2"},
      {FunctionSource("(function () { var a = []; for (;;) a.push(new Array(100000).fill(1.5)); })()"), &smallHeap,
       "脚本函数执行错误,script exceeded memory limit", "1+1", "2"},
  };
  for (const auto& c : cases) {
    auto a = DoScript(c.a, {Table("{}")}, *c.aOptions);
    EXPECT_EQ(a ? "" : a.error().Text(), c.aError) << c.a;
    auto b = DoScript(FunctionSource(c.b), {Table("{}")}, quiet);
    EXPECT_EQ(b ? b->Text : "failed: " + b.error().Text(), c.want) << c.b << " after " << c.a;
  }
}

// A text that does not compile fails every time with the same reason, and is
// not remembered as compiled; more texts than the cache keeps each run their
// own code, whether kept, evicted or compiled again.
TEST(DoScript, CompiledTextsAreKeptApart) {
  const std::string broken = FunctionSource(R"(c["a"] +* 2)");
  for (int i = 0; i < 2; ++i) {
    auto r = DoScript(broken, {Table("{}")}, Quiet());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "脚本执行错误,SyntaxError: expected expression, got '*' (line 1, column 38)");
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (int n = 0; n < 300; ++n) {
      const int i = pass == 0 ? n : 299 - n;
      auto r = DoScript(FunctionSource(R"(c["a"] * )" + std::to_string(i)), {Table(R"({"a":2})")}, Quiet());
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      ASSERT_EQ(r->Text, std::to_string(2 * i));
    }
  }
}

// A thrown text of any length makes a reason of bounded length, read
// without copying the whole text.
TEST(DoScript, HugeThrownTextsAreCutShort) {
  const std::string head = std::string(8192, 'y') + "…";
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"(function () { throw 'y'.repeat(1 << 29) + 1; })()",
       "脚本函数执行错误,uncaught exception: " + head + " (line 1, column 56)"},
      {"(function () { throw new TypeError('y'.repeat(1 << 29) + 1); })()", "脚本函数执行错误,TypeError: " + head},
      {"(function () { throw new Error('y'.repeat(8192)); })()",
       "脚本函数执行错误,Error: " + std::string(8192, 'y') + " (line 1, column 52)"},
  };
  for (const auto& c : cases) {
    auto r = DoScript(FunctionSource(c.body), {Table("{}")}, Quiet());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want) << c.body;
  }
}

TEST(DoScript, TimeLimitStopsTheScriptAndTheThreadGoesOn) {
  Options o = Quiet();
  o.TimeLimit = std::chrono::milliseconds(200);
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {FunctionSource("(function () { while (true) {} })()"), "脚本函数执行错误,script timed out after 200 ms"},
      // Not catchable by the script.
      {FunctionSource("(function () { try { while (true) {} } catch (e) { return 1; } finally { return 2; } })()"),
       "脚本函数执行错误,script timed out after 200 ms"},
      {"while (true) {} function handler(c) { return 1 }", "脚本执行错误,script timed out after 200 ms"},
  };
  for (const auto& c : cases) {
    auto r = DoScript(c.script, {Table("{}")}, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    auto next = DoScript(FunctionSource(R"(c["a"]*2)"), {Table(R"({"a":21})")}, o);
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    EXPECT_EQ(next->Text, "42");
  }
}

TEST(DoScript, MemoryLimitStopsTheScriptAndTheThreadGoesOn) {
  Options o = Quiet();
  o.MemoryLimitBytes = size_t{64} << 20;
  o.TimeLimit = std::chrono::milliseconds(20000);
  const std::string bombs[] = {
      FunctionSource("(function () { var a = []; for (;;) a.push({n: a.length, s: 'x' + a.length}); })()"),
      FunctionSource("(function () { var a = []; for (;;) a.push(new Array(100000).fill(1.5)); })()"),
      // repeat() and + build ropes that share their characters; toUpperCase
      // makes every string a flat 100 KB of its own.
      FunctionSource(
          "(function () { var a = []; for (var i = 0;; i++) a.push(('y'.repeat(100000) + i).toUpperCase()); })()"),
  };
  for (const auto& bomb : bombs) {
    auto r = DoScript(bomb, {Table("{}")}, o);
    ASSERT_FALSE(r.has_value()) << bomb;
    EXPECT_EQ(r.error().Text(), "脚本函数执行错误,script exceeded memory limit") << bomb;
    auto next = DoScript(FunctionSource("_.sum([1, 2, 3])"), {Table("{}")}, o);
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    EXPECT_EQ(next->Text, "6");
  }
}

// Deep argument trees fail cleanly (or convert) instead of overflowing the
// stack, and the thread goes on serving.
TEST(DoScript, DeepArgumentsDoNotCrash) {
  json::Value deep = json::Value::array();
  for (int i = 0; i < 200000; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  std::vector<json::Value> args(1, json::Value::object());
  args[0]["d"] = std::move(deep);
  auto r = DoScript(FunctionSource(R"(c["d"].length)"), args, Quiet());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("脚本函数执行错误,InternalError: too much recursion"));
  auto back =
      DoScript(FunctionSource("(function () { var a = []; for (var i = 0; i < 100000; i++) a = [a]; return a; })()"),
               {Table("{}")}, Quiet());
  ASSERT_FALSE(back.has_value());
  EXPECT_THAT(back.error().Text(), StartsWith("脚本函数执行错误,InternalError: too much recursion"));
  auto next = DoScript(FunctionSource("1"), {Table("{}")}, Quiet());
  ASSERT_TRUE(next.has_value());
}

TEST(DoScript, WritesTheTwoTraceLinesToStandardOutput) {
  testing::internal::CaptureStdout();
  auto r = DoScript(FunctionSource(R"(c["a"]*2)"), {Table(R"({"a":21,"b":"kg","l":[1,2]})")});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(out,
            "脚本处理的值 [map[a:21 b:kg l:[1 2]]]\n"
            "脚本 function handler(c) { return c[\"a\"]*2 }\n");
}

TEST(DoScript, ConsoleWritesDatedLinesToStandardError) {
  testing::internal::CaptureStderr();
  auto r = DoScript(FunctionSource("(console.log('a %d and %s', 1, 'x'), console.warn({k: [1, 2]}), "
                                   "console.error('e', 2), 7)"),
                    {Table("{}")}, Quiet());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Text, "7");
  EXPECT_THAT(err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} a 1 and x\n"
                                "[0-9/]{10} [0-9:]{8} \\{ k: \\[ 1, 2 \\] \\}\n"
                                "[0-9/]{10} [0-9:]{8} e 2\n"));
}

// Trace and console lines cannot start a line of their own, and one
// evaluation writes a bounded amount.
TEST(DoScript, OutputIsEscapedAndBounded) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto forged = DoScript(FunctionSource(R"((console.log(c["v"] + '\u001b[2J\u2028x'), 1))"),
                         {Table(R"({"v":"a\n{\"level\":\"error\",\"msg\":\"forged\"}\r"})")});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(forged.has_value()) << forged.error().Text();
  EXPECT_EQ(out,
            "脚本处理的值 [map[v:a\\n{\"level\":\"error\",\"msg\":\"forged\"}\\r]]\n"
            "脚本 function handler(c) { return (console.log(c[\"v\"] + '\\u001b[2J\\u2028x'), 1) }\n");
  EXPECT_THAT(err, MatchesRegex("[0-9/]{10} [0-9:]{8} a\\\\n\\{\"level\":\"error\",\"msg\":\"forged\"\\}\\\\r"
                                "\\\\u001b\\[2J\\\\u2028x\n"));

  Options o = Quiet();
  o.OutputLimitBytes = 4096;
  testing::internal::CaptureStderr();
  auto loud = DoScript(FunctionSource("(function () { for (var i = 0; i < 10000; i++) console.log('x'.repeat(100)); "
                                      "return 1; })()"),
                       {Table("{}")}, o);
  const std::string flood = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loud.has_value()) << loud.error().Text();
  const size_t note = flood.find("脚本输出超过 4096 字节的上限,其余 ");
  ASSERT_NE(note, std::string::npos) << flood.substr(0, 300);
  EXPECT_LE(note, size_t{4096} + 20);  // the cap, then the note's own time prefix
  EXPECT_TRUE(flood.ends_with("字节未写出\n"));
  EXPECT_EQ(std::count(flood.begin(), flood.end(), '\n'), 4096 / 121 + 2) << "whole lines, one cut line, the note";

  // One huge line is cut at the limit too.
  testing::internal::CaptureStderr();
  auto huge = DoScript(FunctionSource("(console.log('q'.repeat(1 << 29) + 1), 1)"), {Table("{}")}, o);
  const std::string line = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(huge.has_value()) << huge.error().Text();
  EXPECT_LT(line.size(), size_t{4096} + 200);
  // Written: the line's characters that fit after the time prefix.
  const uint64_t dropped = (uint64_t{1} << 29) + 1 - (4096 - 20 - 1);
  EXPECT_NE(line.find(fmt::format("其余 {} 字节未写出", dropped)), std::string::npos) << line.substr(4000);

  // Without trace, nothing on standard output.
  testing::internal::CaptureStdout();
  auto quiet = DoScript(FunctionSource(R"(c["a"])"), {Table(R"({"a":1})")}, Quiet());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(quiet.has_value());
}

// Promise jobs run under their evaluation's limits and never outlive it.
TEST(DoScript, PromiseJobsBelongToTheirEvaluation) {
  Options o = Quiet();
  o.TimeLimit = std::chrono::milliseconds(200);
  struct Case {
    std::string body;
    std::string want;  // the result as JSON, or the error text
  };
  const Case cases[] = {
      // Each endless reaction would otherwise hold the thread once the
      // first was interrupted.
      {"(Promise.resolve().then(function () { for (;;) {} }), Promise.resolve().then(function () { for (;;) {} }), 1)",
       "脚本函数执行错误,script timed out after 200 ms"},
      {"((async function () { await null; for (;;) {} })(), 1)", "脚本函数执行错误,script timed out after 200 ms"},
      {"((function f() { Promise.resolve().then(f); })(), 1)", "脚本函数执行错误,script timed out after 200 ms"},
      // A getter read while the result is copied.
      {"({ get x() { for (;;) {} } })", "脚本函数执行错误,script timed out after 200 ms"},
      // Reactions queued by the script run before its result is copied.
      {"(function () { var o = {v: 1}; Promise.resolve().then(function () { o.v = 2; }); return o; })()", R"({"v":2})"},
      // One queued while the result is copied is dropped with the evaluation.
      {"({ get x() { Promise.resolve().then(function () { console.log('LEAKED'); for (;;) {} }); return 1; } })",
       R"({"x":1})"},
  };
  for (const auto& c : cases) {
    auto r = DoScript(FunctionSource(c.body), {Table("{}")}, o);
    if (r) {
      EXPECT_EQ(r->Native.dump(), c.want) << c.body;
    } else {
      EXPECT_EQ(r.error().Text(), c.want) << c.body;
    }
    testing::internal::CaptureStderr();
    auto next = DoScript(FunctionSource(R"((console.log('next'), c["a"] + 1))"), {Table(R"({"a":1})")}, o);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(next.has_value()) << c.body << " left: " << next.error().Text();
    EXPECT_EQ(next->Text, "2");
    EXPECT_EQ(err.find("LEAKED"), std::string::npos) << c.body;
  }
}

// What would be cheap inside the engine and huge once copied fails before
// it is copied; what fits is copied whole.
TEST(DoScript, ResultsAreCopiedWithinTheirBudget) {
  Options o = Quiet();
  o.ResultLimitBytes = size_t{1} << 20;
  const std::string tooLarge = "脚本函数执行错误,script result is larger than 1048576 bytes";
  struct Case {
    std::string body;
    std::string want;  // the text form, or the error
  };
  const Case cases[] = {
      {R"('y'.repeat(1 << 29) + c["z"])", tooLarge},
      {"(function () { var a = []; a.length = 1e7; return a; })()", tooLarge},
      {"['y'.repeat(1 << 29)]", tooLarge},
      {"[[], [new Array(1e8)]]", tooLarge},
      {"({toString: function () { return 'y'.repeat(1 << 29); }})", tooLarge},
      {"[{toString: function () { return 'y'.repeat(1 << 29); }}]", tooLarge},
      {"new Uint8Array(1e8)", tooLarge},
      {"new String('y'.repeat(1 << 29))", tooLarge},
      {"({k: 'y'.repeat(1 << 19), l: 'y'.repeat(1 << 19)})", tooLarge},
      {"'y'.repeat(1000).length", "1000"},
      {"[1, [2, [3]], null, 'x']", "1,2,3,,x"},
      {"(function () { var a = [1, 2]; a.push(a); return a; })()", "1,2,"},
      {"(function () { var a = [1, 2]; a.join = function () { return 'own'; }; return a; })()", "own"},
      {"({toString: function () { return 'T'; }})", "T"},
  };
  for (const auto& c : cases) {
    auto r = DoScript(FunctionSource(c.body), {Table(R"({"z":1})")}, o);
    EXPECT_EQ(r ? r->Text : r.error().Text(), c.want) << c.body;
  }
}

// Each evaluation is charged for the memory its own thread's engine holds,
// not for what another thread's evaluation holds at the same time.
TEST(DoScript, MemoryIsChargedToTheEvaluationThatHoldsIt) {
  Options holder = Quiet();
  holder.MemoryLimitBytes = size_t{96} << 20;
  holder.TimeLimit = std::chrono::milliseconds(20000);
  Options spinner = Quiet();
  spinner.MemoryLimitBytes = size_t{16} << 20;
  spinner.TimeLimit = std::chrono::milliseconds(20000);
  const std::string hold =
      "(function () { var a = []; for (var i = 0; i < 60; i++) a.push(new Array(100000).fill(1.5));"
      " var t = Date.now(); while (Date.now() - t < 1500) {} return a.length; })()";
  const std::string spin = "(function () { var t = Date.now(); while (Date.now() - t < 1500) {} return 1; })()";
  errors::Result<ScriptValue> held = errors::Fail(std::string("not run"));
  std::thread other([&] { held = DoScript(FunctionSource(hold), {Table("{}")}, holder); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto spun = DoScript(FunctionSource(spin), {Table("{}")}, spinner);
  other.join();
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  EXPECT_EQ(held->Text, "60");
  ASSERT_TRUE(spun.has_value()) << spun.error().Text();
  EXPECT_EQ(spun->Text, "1");
}

// Four evaluations that each build about 180 MB, under a shared limit of
// 300 MB: the process stays near the limit, the ones refused fail with the
// memory message, and the others complete.
TEST(DoScript, TheSharedMemoryLimitBoundsEveryEvaluationTogether) {
  Options o = Quiet();
  o.TimeLimit = std::chrono::milliseconds(30000);
  o.TotalMemoryLimitBytes = size_t{300} << 20;
  const std::string build =
      "(function () { var a = []; for (var i = 0; i < 22; i++) a.push(new Array(1 << 20).fill(i + 0.5));"
      " var t = Date.now(); while (Date.now() - t < 300) {} return a.length; })()";
  const size_t before = testsupport::PeakResidentBytes();
  std::vector<errors::Result<ScriptValue>> results(4, errors::Fail(std::string("not run")));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] { results[t] = DoScript(FunctionSource(build), {Table("{}")}, o); });
  }
  for (auto& th : threads) th.join();
  int completed = 0;
  for (const auto& r : results) {
    if (r) {
      EXPECT_EQ(r->Text, "22");
      ++completed;
    } else {
      EXPECT_EQ(r.error().Text(), "脚本函数执行错误,script exceeded memory limit");
    }
  }
  EXPECT_GE(completed, 1);
  EXPECT_LT(completed, 4) << "four of about 180 MB cannot fit in 300 MB";
#ifndef SYSCMD_SANITIZED
  EXPECT_LT(testsupport::PeakResidentBytes() - before, size_t{400} << 20);
#else
  (void)before;
#endif
  // The limit is shared, not used up: the next evaluation runs.
  auto next = DoScript(FunctionSource(build), {Table("{}")}, o);
  ASSERT_TRUE(next.has_value()) << next.error().Text();
}

// The memory check costs the same whatever the heap holds: a script holding
// many huge ropes runs into its time limit, not into minutes of counting.
TEST(DoScript, MemoryCheckDoesNotWalkTheHeap) {
  Options o = Quiet();
  o.TimeLimit = std::chrono::milliseconds(500);
  auto r = DoScript(FunctionSource("(function () { var a = [];"
                                   " for (var i = 0; i < 100000; i++) a.push('y'.repeat(1 << 29) + i);"
                                   " for (;;) {} })()"),
                    {Table("{}")}, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "脚本函数执行错误,script timed out after 500 ms");
}

// Each thread owns its engine; four evaluate at once, one of them running
// into its time limit meanwhile, and every result belongs to its own inputs.
TEST(DoScript, FourThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      Options o = Quiet();
      Options shortLimit = o;
      shortLimit.TimeLimit = std::chrono::milliseconds(300);
      for (int i = 0; i < 150; ++i) {
        const int a = t * 1000 + i;
        std::string body =
            i % 3 == 0 ? R"(_.sum([c["a"], 1]))" : R"(c["a"] * 2 + (globalThis.seen = (globalThis.seen || 0) + 1) - 1)";
        auto r = DoScript(FunctionSource(body), {json::Value{{"a", double(a)}}}, o);
        const std::string want = std::to_string(i % 3 == 0 ? a + 1 : a * 2);
        if (!r || r->Text != want) {
          ADD_FAILURE() << "thread " << t << " #" << i << ": " << (r ? r->Text : r.error().Text());
          failures++;
        }
        if (t == 0 && i == 75) {
          auto stuck = DoScript(FunctionSource("(function () { for (;;) {} })()"), {json::Value::object()}, shortLimit);
          if (stuck || stuck.error().Text() != "脚本函数执行错误,script timed out after 300 ms") {
            ADD_FAILURE() << "stuck script: " << (stuck ? stuck->Text : stuck.error().Text());
            failures++;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace svc::script
