/*
 * Checks reading JSON into C++ records, writing records as JSON, and copying between records and
 * generic values. The functions in rec are found through argument-dependent lookup, as the
 * unqualified ToJson(c.task) below shows, so they have to stay in the namespace of their records.
 * Reading goes through FromJson, one ReadMember per key. Writing goes either through the Ordered
 * tree of ToJson or straight to text through WriteJson, and both must agree. CopyByJson is held to
 * what writing the source and reading it back would give.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/json/json.h"

// A small record family shaped like the service's node configuration: nested
// records, an optional record, lists, a map of raw values and integers of
// several widths.
namespace rec {

using svc::json::Ordered;
using svc::json::ReadMember;
using svc::json::Status;
using svc::json::ToOrdered;
using svc::json::Value;

// Used both inside an optional and as a list element, so an error in Level is reported with the
// outer key in front, as model.level or node.level.
struct Part {
  std::string ID;
  int64_t Level = 0;
};

// The member types follow different rules on reading: null empties the two optionals but leaves
// scalars as they are, and Count and Size refuse numbers outside int32 and uint32. The initial
// values are what a new Task keeps for absent members.
struct Task {
  std::optional<Part> Model;
  std::vector<Part> Nodes;
  std::string CommandType;
  int64_t Retry = 0;
  int32_t Count = 0;
  uint32_t Size = 0;
  double Ratio = 0;
  bool Enabled = false;
  std::map<std::string, Value> Params;
  std::optional<std::vector<std::string>> Tags;
};

// Another shape of the same data: CopyByJson converts between the two.
struct Brief {
  std::string CommandType;
  int64_t Retry = 0;
};

// Stops at the first failure, so a bad id leaves Level unread. Only the record's own keys are
// named here; the enclosing read has to supply the outer part of an error path.
Status FromJson(const Value& v, Part& p) {
  if (auto s = ReadMember(v, "id", p.ID); !s) return s;
  return ReadMember(v, "level", p.Level);
}
// Ordered keeps insertion order, so the order of these assignments is the order of the keys in the
// text.
Ordered ToJson(const Part& p) {
  Ordered o;
  o["id"] = ToOrdered(p.ID);
  o["level"] = ToOrdered(p.Level);
  return o;
}

// The braced list is built before the loop starts, so ReadMember runs for all ten members even
// when an early one fails. The loop then returns the first failure in list order, and by that time
// later members may already have been filled. FromJson for Part behaves differently and stops
// reading at once.
Status FromJson(const Value& v, Task& t) {
  for (auto s :
       {ReadMember(v, "model", t.Model), ReadMember(v, "node", t.Nodes), ReadMember(v, "commandType", t.CommandType),
        ReadMember(v, "retry", t.Retry), ReadMember(v, "count", t.Count), ReadMember(v, "size", t.Size),
        ReadMember(v, "ratio", t.Ratio), ReadMember(v, "enabled", t.Enabled), ReadMember(v, "params", t.Params),
        ReadMember(v, "tags", t.Tags)}) {
    if (!s) return s;
  }
  // A default Status means success.
  return {};
}
// Keys, order and members have to match WriteJson for Task below; TextEqualsTheTreesText compares
// the two outputs. The list is called Nodes in the record but node in the text.
Ordered ToJson(const Task& t) {
  Ordered o;
  o["model"] = ToOrdered(t.Model);
  o["node"] = ToOrdered(t.Nodes);
  o["commandType"] = ToOrdered(t.CommandType);
  o["retry"] = ToOrdered(t.Retry);
  o["count"] = ToOrdered(t.Count);
  o["size"] = ToOrdered(t.Size);
  o["ratio"] = ToOrdered(t.Ratio);
  o["enabled"] = ToOrdered(t.Enabled);
  o["params"] = ToOrdered(t.Params);
  o["tags"] = ToOrdered(t.Tags);
  return o;
}

// The same members as ToJson, written straight to text.
Status WriteJson(std::string& out, const Part& p, int depth) {
  svc::json::MemberWriter w(out, depth);
  return w("id", p.ID)("level", p.Level).Close();
}
// Each call on the writer returns something callable again, and the chain ends in Close. Its
// Status is the sole result, so a failure in a member, such as a NaN ratio, has to come out there.
// The depth is handed on because nesting is counted from the outermost value, not from this
// record.
Status WriteJson(std::string& out, const Task& t, int depth) {
  svc::json::MemberWriter w(out, depth);
  return w("model", t.Model)("node", t.Nodes)("commandType", t.CommandType)("retry", t.Retry)("count", t.Count)(
             "size", t.Size)("ratio", t.Ratio)("enabled", t.Enabled)("params", t.Params)("tags", t.Tags)
      .Close();
}

// Reads just two keys, so a copy from a Task drops its other members.
Status FromJson(const Value& v, Brief& b) {
  if (auto s = ReadMember(v, "commandType", b.CommandType); !s) return s;
  return ReadMember(v, "retry", b.Retry);
}
Ordered ToJson(const Brief& b) {
  Ordered o;
  o["commandType"] = ToOrdered(b.CommandType);
  o["retry"] = ToOrdered(b.Retry);
  return o;
}

}  // namespace rec

namespace svc::json {
namespace {

using rec::Task;

TEST(ReadRecord, AppliesMemberRules) {
  // Values set before the read show which members it touches: CommandType is absent from the text
  // and keeps kept, while Retry must change from 7 to 5.
  Task t;
  t.CommandType = "kept";
  t.Retry = 7;
  auto st = Unmarshal(R"({
      "MODEL": {"id": "m1", "Level": 2},
      "node": [{"id": "n1"}, {"id": "n2", "level": 3}],
      "retry": 5, "Retry": 6,
      "count": -2147483648, "size": 4294967295, "ratio": 0.25, "enabled": true,
      "params": {"z": [1, "x"], "a": null},
      "tags": ["a", "b"],
      "extra": {"ignored": [1, 2, 3]}
    })",
                      t);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(t.Model);
  EXPECT_EQ(t.Model->ID, "m1");  // case-insensitive match
  EXPECT_EQ(t.Model->Level, 2);
  // Asserted rather than expected, because Nodes[1] is read next and would be out of bounds in a
  // shorter list.
  ASSERT_EQ(t.Nodes.size(), 2u);
  EXPECT_EQ(t.Nodes[1].Level, 3);
  EXPECT_EQ(t.CommandType, "kept");  // absent: untouched
  EXPECT_EQ(t.Retry, 5);             // the exact match wins over "Retry"
  // The lowest int32 and, below, the highest uint32, 2^32 - 1: both ends of the ranges are still
  // accepted.
  EXPECT_EQ(t.Count, -2147483648);
  EXPECT_EQ(t.Size, 4294967295u);
  EXPECT_EQ(t.Ratio, 0.25);
  EXPECT_TRUE(t.Enabled);
  EXPECT_EQ(*Marshal(t.Params), R"({"a":null,"z":[1,"x"]})");
  EXPECT_EQ(t.Tags, (std::vector<std::string>{"a", "b"}));
}

// The record starts out filled, since on a fresh one a scalar left alone and a scalar reset by
// null would look the same.
TEST(ReadRecord, NullLeavesScalarsAndClearsOptionals) {
  Task t;
  t.CommandType = "x";
  t.Retry = 3;
  t.Model = rec::Part{"m", 1};
  t.Tags = std::vector<std::string>{"a"};
  auto st = Unmarshal(R"({"commandType": null, "retry": null, "model": null, "tags": null})", t);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(t.CommandType, "x");
  EXPECT_EQ(t.Retry, 3);
  EXPECT_FALSE(t.Model);
  EXPECT_FALSE(t.Tags);
  // A null document leaves the record as it was.
  ASSERT_TRUE(Unmarshal("null", t));
  EXPECT_EQ(t.CommandType, "x");
}

// Messages name the key path and the C++ type that was wanted. List positions are not part of the
// path: a bad level inside node is reported as node.level. Elements of the wrong kind name the
// element type, so the 1 in tags gives type string, while tags given as a string gives type array.
TEST(ReadRecord, RejectsWrongKindsAndRanges) {
  struct BadCase {
    const char* text;
    const char* want;
  };
  const BadCase cases[] = {
      {R"({"retry": "3"})", "json: cannot unmarshal string into field retry of type int64"},
      {R"({"retry": 1.5})", "json: cannot unmarshal number 1.5 into field retry of type int64"},
      {R"({"retry": true})", "json: cannot unmarshal bool into field retry of type int64"},
      {R"({"retry": 9223372036854775807})",  // 2^63 as a double: one past the range
       "json: cannot unmarshal number 9223372036854776000 into field retry of type int64"},
      {R"({"count": 2147483648})", "json: cannot unmarshal number 2147483648 into field count of type int32"},
      {R"({"size": -1})", "json: cannot unmarshal number -1 into field size of type uint32"},
      {R"({"size": 1e300})", "json: cannot unmarshal number 1e+300 into field size of type uint32"},
      {R"({"commandType": 5})", "json: cannot unmarshal number into field commandType of type string"},
      {R"({"commandType": ["node"]})", "json: cannot unmarshal array into field commandType of type string"},
      {R"({"enabled": "true"})", "json: cannot unmarshal string into field enabled of type bool"},
      {R"({"ratio": {}})", "json: cannot unmarshal object into field ratio of type double"},
      {R"({"tags": "a"})", "json: cannot unmarshal string into field tags of type array"},
      {R"({"tags": ["a", 1]})", "json: cannot unmarshal number into field tags of type string"},
      {R"({"params": []})", "json: cannot unmarshal array into field params of type map"},
      {R"({"model": "m"})", "json: cannot unmarshal string into field model of type Part"},
      {R"({"model": {"level": "high"}})", "json: cannot unmarshal string into field model.level of type int64"},
      {R"({"node": [{"level": 0.5}]})", "json: cannot unmarshal number 0.5 into field node.level of type int64"},
      {R"([1])", "json: cannot unmarshal array into value of type Task"},
      {R"({"retry": )", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // A fresh Task for each case, so nothing read by an earlier case can influence a later one.
    Task t;
    auto st = Unmarshal(c.text, t);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.want) << c.text;
  }
  // The int64 range is lopsided for doubles: -2^63 is a double and fits, but 2^63 is one past the
  // top. The lower end therefore succeeds here, while 9223372036854775807, which rounds up to
  // 2^63, fails in the table.
  int64_t lowest = 0;
  EXPECT_TRUE(ReadField(Value(-9223372036854775808.0), lowest));
  EXPECT_EQ(lowest, INT64_MIN);
}

// Record fields keep the order of the writer, model before node before commandType, and are not
// sorted. Keys inside Params are sorted, so a comes out before z. The zero fields and empty
// optionals are written too, the latter as null.
TEST(WriteRecord, FieldsInDeclarationOrderMapsSorted) {
  Task t;
  t.Nodes = {{"n1", 1}};
  t.CommandType = "<node>";
  t.Ratio = 1e-7;
  t.Params = {{"z", Value(1.0)}, {"a", Value("x")}};
  EXPECT_EQ(*Marshal(t), R"({"model":null,"node":[{"id":"n1","level":1}],"commandType":"\u003cnode\u003e","retry":0,)"
                         R"("count":0,"size":0,"ratio":1e-7,"enabled":false,"params":{"a":"x","z":1},"tags":null})");
}

TEST(FindMember, PrefersExactThenFoldsAsciiCase) {
  // In byte order the keys are ID, Name, name, because capitals sort before small letters. NAME
  // has no exact match and folds to both Name and name, so the first of them, with 1.0, is
  // returned.
  Value v{{"Name", 1.0}, {"name", 2.0}, {"ID", 3.0}};
  EXPECT_EQ(FindMember(v, "name")->get<double>(), 2.0);
  EXPECT_EQ(FindMember(v, "NAME")->get<double>(), 1.0);  // no exact: first fold match in key order
  EXPECT_EQ(FindMember(v, "id")->get<double>(), 3.0);
  // A mere prefix of a key is no match, and a value that is not an object gives a null pointer
  // rather than an error.
  EXPECT_EQ(FindMember(v, "nam"), nullptr);
  EXPECT_EQ(FindMember(Value::array({1.0}), "name"), nullptr);
}

// Writes each Task twice, once through the tree of ToJson and once directly, and requires the same
// text or the same error from both. A change to one writer alone shows up here.
TEST(WriteRecord, TextEqualsTheTreesText) {
  Value deep = 1.0;
  // The Task object and its Params map take two levels, so kMaxDepth - 2 arrays reach the limit
  // exactly. The last case wraps one more array around them and must fail.
  for (int i = 0; i < kMaxDepth - 2; ++i) deep = Value::array({std::move(deep)});
  // Builds a Task in a single expression: starts from the defaults, lets change edit it, and
  // returns it, so a table row states just what differs.
  auto task = [](auto&& change) {
    Task t;
    change(t);
    return t;
  };
  struct Case {
    Task task;
    std::string error;  // empty: written
  };
  const std::string tooDeep = "json: nesting depth exceeds " + std::to_string(kMaxDepth);
  const Case cases[] = {
      {Task{}, ""},
      {task([](Task& t) {
         t.Model = rec::Part{"m<1>", -3};
         // 9007199254740993 is 2^53 + 1, which a double cannot hold; a writer that took Level
         // through a double would print ...992. The other ID mixes a line separator with an
         // invalid byte to exercise escaping.
         t.Nodes = {{"a\"b", 1}, {"\u2028\xff", 9007199254740993}};
         t.CommandType = "node";
         t.Retry = -1;
         t.Count = 7;
         t.Size = 4294967295u;
         t.Ratio = 1e21;
         t.Enabled = true;
         t.Params = {{"z", Value::array({1.5, "x", nullptr})}, {"a", Value::object()}, {"m", {{"k", int64_t{3}}}}};
         t.Tags = std::vector<std::string>{};
       }),
       ""},
      {task([](Task& t) { t.Ratio = std::nan(""); }), "json: unsupported value: NaN"},
      {task([](Task& t) {
         t.Params = {{"x", -std::numeric_limits<double>::infinity()}};
       }),
       "json: unsupported value: -Inf"},
      {task([&](Task& t) {
         t.Params = {{"ok", deep}};
       }),
       ""},  // at the depth limit
      {task([&](Task& t) {
         t.Params = {{"deep", Value::array({deep})}};
       }),
       tooDeep},
  };
  for (const Case& c : cases) {
    const auto want = Marshal(ToJson(c.task));
    const auto got = Marshal(c.task);
    // First settles whether the tree could be written as the case says, then that the direct
    // writer agrees, so the branch below can safely dereference both results or read both errors.
    ASSERT_EQ(bool(want), c.error.empty()) << c.error;
    ASSERT_EQ(bool(got), bool(want)) << c.error;
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(want.error().Text(), c.error);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // Maps are written in byte order of their keys, whatever their comparator.
  const std::map<std::string, double, std::greater<>> reversed{{"b", 2}, {"a", 1}, {"B", 3}};
  std::string out;
  // The comparator makes the map iterate b, a, B, so the writer has to reorder the entries itself
  // to reach B, a, b.
  ASSERT_TRUE(AppendJson(out, reversed));
  EXPECT_EQ(out, *Marshal(ToOrdered(reversed)));
  EXPECT_EQ(out, R"({"B":3,"a":1,"b":2})");
}

TEST(CopyByJson, CopiesThroughJson) {
  // Unknown members dropped, known ones filled, the rest at their zero values.
  Value src{{"commandType", "node"}, {"extra", 1.0}};
  Task t;
  ASSERT_TRUE(CopyByJson(&t, &src));
  EXPECT_EQ(t.CommandType, "node");
  EXPECT_EQ(t.Retry, 0);
  EXPECT_TRUE(t.Nodes.empty());

  // Record to record and record to generic value.
  t.Retry = 4;
  rec::Brief b;
  ASSERT_TRUE(CopyByJson(&b, &t));
  EXPECT_EQ(b.CommandType, "node");
  EXPECT_EQ(b.Retry, 4);
  Value generic;
  ASSERT_TRUE(CopyByJson(&generic, &b));
  EXPECT_EQ(*Marshal(generic), R"({"commandType":"node","retry":4})");
  // Brief stores Retry as int64, but the copy follows the rules for reading JSON text, where
  // numbers become doubles.
  EXPECT_TRUE(generic["retry"].is_number_float());

  // Value to Value: numbers stored as integers come out as doubles.
  Value ints{{"n", int64_t{3}}};
  Value copy;
  ASSERT_TRUE(CopyByJson(&copy, &ints));
  EXPECT_TRUE(copy["n"].is_number_float());
}

TEST(CopyByJson, GivesWhatTheTextGivesBack) {
  // Trees the copy may read as they are, and trees that the text changes
  // (replaced bytes, integers, deep nesting): every one ends up as writing
  // and reading it would leave it.
  Value deep = Value::array();
  // Each round wraps the previous tree in an array next to a 1.5, giving a hundred further levels
  // of nesting.
  for (int i = 0; i < 100; ++i) deep = Value::array({std::move(deep), 1.5});
  const Value cases[] = {
      Value{{"a", Value::array({1.0, -0.0, 1e300, 5e-324, true, nullptr})}, {"b", {{"c", "\u2028<&>\"\n"}}}},
      Value{{"bad", std::string("x\xff\xc0y")}},
      Value{{std::string("k\xed\xa0\x80"), 1.0}},
      Value{{"n", int64_t{9007199254740993}}, {"u", uint64_t{7}}},
      deep,
  };
  for (const Value& src : cases) {
    // The expected result is obtained the long way, by actually writing the source and reading the
    // text back.
    const Value want = *Unmarshal(*Marshal(src));
    Value copy;
    ASSERT_TRUE(CopyByJson(&copy, &src));
    // Comparing texts catches what == can miss: -0.0 equals 0.0 but is written as -0. A copy that
    // kept the integer 9007199254740993 would write that number instead of the rounded ...992.
    EXPECT_EQ(*Marshal(copy), *Marshal(want));
    EXPECT_EQ(copy, want) << *Marshal(want);
  }
}

TEST(CopyByJson, ReportsEachFailure) {
  Task t;
  Value good{{"retry", 1.0}};
  // Null pointers with a type, since a bare nullptr would not tell CopyByJson which record or
  // value is meant.
  Value* noValue = nullptr;
  Task* noTask = nullptr;
  Value text3{{"retry", "3"}};
  Value nan{{"ratio", std::nan("")}};
  struct FailCase {
    Status got;
    const char* want;
  };
  // The calls run while the array is being built, in the order written. With both pointers null
  // the destination is reported, so it is checked first; the prefixes of the last two messages
  // tell a failed read from a failed write.
  const FailCase cases[] = {
      {CopyByJson(noTask, &good), "dst cannot be nil"},
      {CopyByJson(noTask, noValue), "dst cannot be nil"},
      {CopyByJson(&t, noValue), "src cannot be nil"},
      {CopyByJson(&t, &text3),
       "unable to unmarshal into dst: json: cannot unmarshal string into field retry of type int64"},
      {CopyByJson(&t, &nan), "unable to marshal src: json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace svc::json
