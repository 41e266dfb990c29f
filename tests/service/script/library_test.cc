/*
 * Runs scripts through DoScript to check the globals a handler sees: that the libraries work, that
 * changes to them end with their evaluation, that they look like ordinary properties, and what
 * text util.format makes. The tests are mostly tables of a JavaScript text and the string wanted.
 * Eval turns an expression into a handler, runs it and folds result or error into one string, so a
 * single comparison covers both. Scripts that need declarations at the top of the program go to
 * DoScript directly.
 */
#include <gtest/gtest.h>

#include "service/script/engine.h"
#include "service/script/js_source.h"

namespace svc::script {
namespace {

Options Quiet() {
  Options o;
  o.Trace = false;
  return o;
}

// The body becomes the operand of the handler's return, so it must be an expression; statements
// have to sit inside a function called on the spot. The handler sees the table as c, an empty
// object by default.
std::string Eval(const std::string& body, const json::Value& table = json::Value::object()) {
  auto r = DoScript(FunctionSource(body), {table}, Quiet());
  // A failure becomes text too, so a broken case shows the engine's reason in the mismatch and the
  // cases after it still run.
  if (!r) return "error: " + r.error().Text();
  return r->Text;
}

TEST(Libraries, LodashAndMomentAreGlobals) {
  json::Value table = {{"list", {1.0, 2.0, 3.5}}, {"t", "2021-03-04 05:06:07"}, {"name", "kg"}};
  struct Case {
    std::string body;
    std::string want;
  };
  // The case that parses c["t"] also formats in local time, so it holds in any time zone. Those
  // starting from an epoch value use moment.utc, since west of Greenwich a local 0 would still be
  // in 1969. 86400000 ms is one day, hence 1970-01-02. The two version cases pin the libraries, so
  // an upgrade has to change them as well.
  const Case cases[] = {
      {R"(_.sum(c["list"]))", "6.5"},
      {R"(_.map(c["list"], function (x) { return x * 2; }).join("|"))", "2|4|7"},
      {R"(_.get({a: {b: [5]}}, "a.b[0]"))", "5"},
      {R"(_.VERSION)", "4.17.15"},
      {R"(moment.version)", "2.29.1"},
      {R"(moment(c["t"], "YYYY-MM-DD HH:mm:ss").add(1, "day").format("YYYY/MM/DD HH:mm"))", "2021/03/05 05:06"},
      {R"(moment().year() >= 2021)", "true"},
      {R"(_.upperFirst(c["name"]) + moment.utc(0).format("YYYY"))", "Kg1970"},
      // Both libraries in one script, in either order.
      {R"(moment.utc(_.max([0, 86400000])).format("YYYY-MM-DD"))", "1970-01-02"},
      {R"(typeof _ + " " + typeof moment + " " + typeof require + " " + typeof console)",
       "function function function object"},
      {R"(Object.keys(globalThis).filter(function (k) { return k === "_" || k === "moment"; }).sort().join())",
       "_,moment"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.body, table), c.want) << c.body;
}

// Nothing a script changes survives into the next evaluation, libraries
// included; an assignment before first use replaces the library.
TEST(Libraries, EveryEvaluationStartsFresh) {
  EXPECT_EQ(Eval("(globalThis.leak = 1, _.leak = 2, moment.leak = 3, Array.prototype.leak = 4, 0)"), "0");
  // The four typeof texts are joined without a separator; a surviving leak would turn its part
  // into "number".
  EXPECT_EQ(Eval("typeof leak + typeof _.leak + typeof moment.leak + typeof [].leak"),
            "undefinedundefinedundefinedundefined");
  EXPECT_EQ(Eval("(function () { _ = 5; moment = 'm'; return _ + moment; })()"), "5m");
  // Had the 5 assigned above survived, this would read a property of a number and give
  // "undefined".
  EXPECT_EQ(Eval("typeof _.chunk"), "function");
}

// The library globals come into being on first look-up; every way a script
// can look at the global sees them as if they had been defined up front:
// enumerable, in a fixed order, moved to the end once read (the getter
// replaces itself), kept in place when assigned over, gone once deleted.
TEST(Libraries, LazyGlobalsLookDefinedUpFront) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Order is the point here. Reading _ takes it from the front of the list to behind handler,
  // while assigning 1 to it leaves it in front. The keys before the read are saved in k first,
  // because the read itself changes them. In the assignment case '|' comes first, so 1 and 2 join
  // as "12" and are not added.
  const Case cases[] = {
      {"Object.keys(globalThis).join()", "_,moment,console,require,handler"},
      {R"((function () { var r = []; for (var k in globalThis) r.push(k); return r.join(); })())",
       "_,moment,console,require,handler"},
      {R"((function () { var k = Object.keys(globalThis).join(); _; return k + "|" + Object.keys(globalThis); })())",
       "_,moment,console,require,handler|moment,console,require,handler,_"},
      {"(function () { console; require; return Object.keys(globalThis).join(); })()",
       "_,moment,handler,console,require"},
      {"(function () { _ = 1; moment = 2; return Object.keys(globalThis).join() + '|' + _ + moment; })()",
       "_,moment,console,require,handler|12"},
      {"(function () { delete globalThis._; return typeof _ + '|' + Object.keys(globalThis).join(); })()",
       "undefined|moment,console,require,handler"},
      {R"((function () { var d = Object.getOwnPropertyDescriptor(globalThis, "_");
           return [d.enumerable, d.configurable, typeof d.get, typeof d.set].join(); })())",
       "true,true,function,function"},
      {R"("_" in globalThis && globalThis.hasOwnProperty("moment") && "console" in globalThis)", "true"},
      {R"(Object.getOwnPropertyNames(globalThis).filter(function (k) { return k === "require"; }).length)", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.body), c.want) << c.body;

  // Top-level declarations of the same names take their place.
  const Case scripts[] = {
      {"var _ = 3; function handler() { return _; }", "3"},
      {"let moment = 4; function handler() { return moment; }", "4"},
      {"function _() { return 7; } function handler() { return _() + typeof moment; }", "7function"},
      {"var console = {log: 1}; function handler() { return console.log; }", "1"},
  };
  // Eval would place these texts inside a return, where they could not declare globals. The let
  // case also depends on moment being configurable: a top-level let over a non-configurable global
  // property is a SyntaxError.
  for (const auto& c : scripts) {
    auto r = DoScript(c.body, {json::Value::object()}, Quiet());
    EXPECT_EQ(r ? r->Text : r.error().Text(), c.want) << c.body;
  }
}

TEST(Libraries, UtilFormatLikeTheCommonRuntime) {
  struct Case {
    // Source text of the whole argument list, quotes and commas included, pasted between the
    // parentheses of the format call.
    std::string args;
    std::string want;
  };
  // Expected texts taken from the common server-side runtime's util.format.
  const Case cases[] = {
      {R"('%s:%d', 'a', 42)", "a:42"},
      {R"('%j', {a: 1, b: [1, 'x']})", R"({"a":1,"b":[1,"x"]})"},
      {R"('x', 1, 'y', {a: [1, 2]})", "x 1 y { a: [ 1, 2 ] }"},
      {R"('%% %i', 3.7)", "% 3"},
      {R"({a: 's', 'b-c': null, d: undefined})", "{ a: 's', 'b-c': null, d: undefined }"},
      {R"([1, 2, 3, 4, 5, 6, 7, 8, 9, 10])", "[\n  1, 2, 3, 4,  5,\n  6, 7, 8, 9, 10\n]"},
      {R"({a: {b: {c: {d: 1}}}})", "{ a: { b: { c: [Object] } } }"},
      {R"('%s', {x: 1})", "{ x: 1 }"},
      {R"('%d', '12px')", "NaN"},
      {R"([], {}, -0, 'str', [undefined, null])", "[] {} -0 str [ undefined, null ]"},
      {R"('%s %s', 'only')", "only %s"},
      {R"(function foo() {}, [function () {}][0])", "[Function: foo] [Function (anonymous)]"},
      {R"(new Map([['k', 1]]), new Set([1, 'a']))", "Map(1) { 'k' => 1 } Set(2) { 1, 'a' }"},
      {R"({long1: 'aaaaaaaaaaaaaaaaaaaa', long2: 'bbbbbbbbbbbbbbbbbbbb', long3: 'cccccccccccccccccccc', long4: 'dddd'})",
       "{\n  long1: 'aaaaaaaaaaaaaaaaaaaa',\n  long2: 'bbbbbbbbbbbbbbbbbbbb',\n  long3: 'cccccccccccccccccccc',\n  "
       "long4: 'dddd'\n}"},
      {R"((function () { var o = {a: 1}; o.self = o; return o; })())", "<ref *1> { a: 1, self: [Circular *1] }"},
      {R"(new Date(0))", "1970-01-01T00:00:00.000Z"},
      {R"(["it's", 'a"b'])", R"([ "it's", 'a"b' ])"},
      {R"(Array.from({length: 30}, function (_, i) { return i * 100; }))",
       "[\n     0,  100,  200,  300,  400,  500,\n   600,  700,  800,  900, 1000, 1100,\n"
       "  1200, 1300, 1400, 1500, 1600, 1700,\n  1800, 1900, 2000, 2100, 2200, 2300,\n"
       "  2400, 2500, 2600, 2700, 2800, 2900\n]"},
      {R"(['apple', 'banana', 'cherry', 'date', 'elderberry', 'fig', 'grape', 'honeydew'])",
       "[\n  'apple',\n  'banana',\n  'cherry',\n  'date',\n  'elderberry',\n  'fig',\n  'grape',\n  'honeydew'\n]"},
      {R"('%c%s', 'color: red', 'x')", "x"},
      {R"(1.5, true, null, undefined, 10n)", "1.5 true null undefined 10n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Eval("require('util').format(" + c.args + ")"), c.want) << c.args;
  }
  // Compares identity, not content: a second copy of either module would give false. Both sides
  // are taken in one evaluation, as each evaluation has its own objects.
  EXPECT_EQ(Eval("require('console') === console && require('node:util') === require('util')"), "true");
}

}  // namespace
}  // namespace svc::script
