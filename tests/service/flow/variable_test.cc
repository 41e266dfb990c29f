/*
 * Checks GetVariableVal by its outcome: a name and a variables text go in, a value or an error
 * text comes back, and the requests it sent are read back from core(). SetUp seeds the records and
 * system variables, so an expected value must agree between kVariables, SetUp and the case row.
 * The main table runs twice, by scanning and through an index, and both passes must give the same
 * answers and the same requests. Clock forms are compared with the local time taken around the
 * call.
 */
#include "service/flow/variable.h"

#include <ctime>
#include <optional>

#include "flow_fixture.h"

namespace svc::flow {
namespace {

using flowtest::FlowTest;

// The ids n1, u1, m1 and d1 match what SetUp seeds, while gone is seeded nowhere, so its look-ups
// must end in the store's error. Entries without an id or a table name reach the two
// empty-variable errors. The numbers 1e21 and 1e23 must come out as text in full digits, without
// an exponent.
const char* kVariables = R"({
  "#project": "p1",
  "a": 2, "b": "kg", "f": 0.5, "big": 1e21, "e23": 1e23, "n": null, "t": true, "no": false,
  "obj": {"z": 1, "a": [1, "x"]},
  "list": [10, 20, 30],
  "dot.key": "dotted",
  "#$node": {"id": "n1", "_tableName": "node", "name": "local"},
  "#$user": {"id": "u1", "_tableName": "user"},
  "#$model": {"id": "m1", "_tableName": "model"},
  "#$dept": {"id": "d1", "_tableName": "department"},
  "#$other": {"id": "o1", "_tableName": "other"},
  "#$noId": {"_tableName": "node"},
  "#$noTable": {"id": "n1"},
  "#$gone": {"id": "gone", "_tableName": "node"},
  "#$goneUser": {"id": "gone", "_tableName": "user"},
  "#$goneModel": {"id": "gone", "_tableName": "model"},
  "#$goneDept": {"id": "gone", "_tableName": "department"},
  "wrap": {"#$node": {"id": "n1", "_tableName": "node"}}
})";

class VariableTest : public FlowTest {
 protected:
  // The node's uid is seeded as NODE-1 although #$node.uid must answer n1: a look-up that fetched
  // the record, instead of using the id already in the variables, would show NODE-1.
  void SetUp() override {
    FlowTest::SetUp();
    core().SetRecord("core/node/_id/n1", R"({"label":"Pump","uid":"NODE-1","attrs":{"z":1,"a":"x"}})");
    core().SetRecord("core/user/u1", R"({"uid":"U-1","name":"Ann"})");
    core().SetRecord("core/model/m1", R"({"name":"M"})");
    core().SetRecord("core/department/d1", R"({"name":"Ops"})");
    core().SetSystemVariable("limit", R"({"uid":"limit","type":"number","value":10})");
    core().SetSystemVariable("empty", R"({"uid":"empty","type":"string"})");
    core().FailSystemVariable("broken");
  }
};

struct Case {
  std::string name;
  std::string text;                // expected text form, when no error
  std::string error;               // expected error text, empty for success
  std::vector<std::string> paths;  // the requests the look-up makes
};

// A row with neither text nor error expects success with an empty text, as for the null n. Paths
// are compared in order, and an empty list states that nothing was requested.
TEST_F(VariableTest, LookUpFormsAndMessages) {
  const std::vector<Case> cases = {
      // Plain paths in the process variables.
      {"a", "2", "", {}},
      {"b", "kg", "", {}},
      {"f", "0.5", "", {}},
      {"big", "1000000000000000000000", "", {}},
      {"e23", "100000000000000000000000", "", {}},
      {"n", "", "", {}},
      {"t", "true", "", {}},
      {"no", "false", "", {}},
      {"obj", R"({"a":[1,"x"],"z":1})", "", {}},
      {"obj.a.1", "x", "", {}},
      {"list.#", "3", "", {}},
      {"list.2", "30", "", {}},
      {R"(dot\.key)", "dotted", "", {}},
      {"#project", "p1", "", {}},
      {"missing", "", "变量值[missing]不存在或格式不正确", {}},
      {"obj.q", "", "变量值[obj.q]不存在或格式不正确", {}},
      // The variables win over the marker.
      {"#$node.name", "local", "", {}},
      // Clock form errors, and the marker position checked before anything else.
      {"#$timestamp", "", "系统时间变量格式不正确", {}},
      {"#$time.x", "", "系统时间变量格式不正确", {}},
      {"x.#$time", "", "变量[x.#$time]配置格式不正确", {}},
      {"#$systemVariable", "", "变量[#$systemVariable]配置格式不正确", {}},
      {"#$nothing", "", "变量[#$nothing]配置格式不正确", {}},
      // System variables.
      {"#$systemVariable.limit", "10", "", {"/core/systemVariable"}},
      {"#$systemVariable.limit.sub", "10", "", {"/core/systemVariable"}},
      {"pre.#$systemVariable.limit", "10", "", {"/core/systemVariable"}},
      {"#$systemVariable.empty", "", "", {"/core/systemVariable"}},
      {"#$systemVariable.none", "", "项目[p1]系统变量[none]未找到", {"/core/systemVariable"}},
      {"#$systemVariable.broken.x",
       "",
       "项目[p1]查询系统变量[#$systemVariable.broken.x]错误,store down",
       {"/core/systemVariable"}},
      // Records.
      {"#$node.label", "Pump", "", {"/core/node/_id/n1"}},
      {"#$node.attrs", R"({"a":"x","z":1})", "", {"/core/node/_id/n1"}},
      {"#$node.uid", "n1", "", {}},
      {"#$node.uid.x", "n1", "", {}},
      {"wrap.#$node.label", "Pump", "", {"/core/node/_id/n1"}},
      {"#$user.uid", "U-1", "", {"/core/user/u1"}},
      {"#$model.name", "M", "", {"/core/model/m1"}},
      {"#$dept.name", "Ops", "", {"/core/department/d1"}},
      {"#$node.nothing", "", "项目[p1]变量[#$node.nothing]变量不存在", {"/core/node/_id/n1"}},
      {"#$other.x", "", "项目[p1]变量[#$other.x]变量不存在", {}},
      {"#$noId.label", "", "项目[p1]变量[#$noId.label]ID变量为空", {}},
      {"#$noTable.label", "", "项目[p1]变量[#$noTable.label]表名变量为空", {}},
      {"#$gone.a", "", "项目[p1]变量[#$gone.a]查询资产错误,no such record", {"/core/node/_id/gone"}},
      {"#$goneUser.a", "", "项目[p1]变量[#$goneUser.a]查询用户错误,no such record", {"/core/user/gone"}},
      {"#$goneModel.a", "", "项目[p1]变量[#$goneModel.a]查询模型错误,no such record", {"/core/model/gone"}},
      {"#$goneDept.a", "", "项目[p1]变量[#$goneDept.a]查询部门错误,no such record", {"/core/department/gone"}},
  };
  // Every case once scanning the variables, and once through an index of
  // them, as a job's conversion looks them up (padded to a size that it
  // indexes).
  std::string padded = kVariables;
  // The last brace closes the outer object, so the padding becomes one more member after wrap and
  // the others keep their values.
  padded.insert(padded.rfind('}'), R"(, "~pad": ")" + std::string(4096, 'x') + "\"");
  const std::string vars = Vars(padded);
  VariablesIndex index(ctx_, vars);
  // Allows one miss more than kScansBeforeIndex and stops as soon as the index exists.
  for (size_t k = 0; k <= jsonpath::Document::kScansBeforeIndex && !index.document().indexed(); ++k) {
    (void)index.document().Get("nothing");
  }
  // Without this the second pass could scan again and pass while testing nothing new.
  ASSERT_TRUE(index.document().indexed());
  for (bool indexed : {false, true}) {
    const Context& ctx = indexed ? index.context() : ctx_;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (indexed ? " (indexed)" : ""));
      // Drops the requests of the row before. The seeded records must outlast this, as SetUp fills
      // them once for both passes.
      core().Clear();
      auto r = GetVariableVal(ctx, sources(), c.name, vars);
      if (c.error.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_EQ(r->Text(), c.text);
      } else {
        ASSERT_FALSE(r.has_value()) << r->Text();
        EXPECT_EQ(r.error().Text(), c.error);
      }
      auto seen = core().Requests();
      std::vector<std::string> paths;
      for (const auto& s : seen) {
        paths.push_back(s.path);
        EXPECT_EQ(s.project, "p1");
        EXPECT_EQ(s.authorization, "Bearer tok-p1");
      }
      EXPECT_EQ(paths, c.paths);
    }
  }
}

// Compares parsed values where the table above compares text. That tells null from an empty
// string: n has an empty text form but must be a native null. Likewise b must stay a string and a
// number must stay a number.
TEST_F(VariableTest, NativeValuesByKind) {
  const std::string vars = Vars(kVariables);
  struct Native {
    std::string name;
    std::string json;  // the native value, as JSON
  };
  const std::vector<Native> cases = {
      {"a", "2"},
      {"f", "0.5"},
      {"b", R"("kg")"},
      {"n", "null"},
      {"t", "true"},
      {"no", "false"},
      {"obj", R"({"a":[1,"x"],"z":1})"},
      {"#$node.attrs", R"({"a":"x","z":1})"},
      {"#$systemVariable.empty", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetVariableVal(ctx_, sources(), c.name, vars);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Native().value(), json::Unmarshal(c.json).value());
  }
  // A present null exists; a missing value does not.
  EXPECT_TRUE(GetVariableVal(ctx_, sources(), "n", vars)->Exists());
}

TEST_F(VariableTest, SystemVariableQueryHoldsOnlyFilterAndProject) {
  auto r = GetVariableVal(ctx_, sources(), "#$systemVariable.limit", Vars(kVariables));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto seen = core().Requests();
  ASSERT_EQ(seen.size(), 1u);
  auto query = json::Unmarshal(seen[0].query);
  ASSERT_TRUE(query.has_value()) << seen[0].query;
  EXPECT_EQ(*query, json::Unmarshal(R"({"filter":{"uid":"limit"},"project":{"uid":1,"type":1,"value":1}})").value());
}

TEST_F(VariableTest, WithoutProjectOnlyPlatformLookUpsFail) {
  // An absent #project and an empty one must be treated alike.
  for (const char* doc : {R"({"a":1,"#$node":{"id":"n1","_tableName":"node"}})",
                          R"({"#project":"","a":1,"#$node":{"id":"n1","_tableName":"node"}})"}) {
    SCOPED_TRACE(doc);
    const std::string vars = Vars(doc);
    // Neither document holds #$noId, yet the error is about the project: the project is checked
    // before the record entry is looked at.
    for (const char* name : {"#$node.label", "#$systemVariable.limit", "#$noId.label"}) {
      auto r = GetVariableVal(ctx_, sources(), name, vars);
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_EQ(r.error().Text(), "项目ID变量为空") << name;
    }
    // The marker position is judged before the project.
    EXPECT_EQ(GetVariableVal(ctx_, sources(), "x.#$time", vars).error().Text(), "变量[x.#$time]配置格式不正确");
    // A plain path and the clock send no request, so they work without a project.
    EXPECT_EQ(GetVariableVal(ctx_, sources(), "a", vars)->Text(), "1");
    EXPECT_TRUE(GetVariableVal(ctx_, sources(), "#$time", vars).has_value());
  }
  // Covers both documents, as the recorded requests are not cleared in between.
  EXPECT_TRUE(core().Requests().empty());
}

// The longest format used here gives 19 characters and a terminator, which fit the 32 bytes. When
// a text does not fit, strftime leaves the buffer's contents unspecified, so a longer format needs
// a larger buffer.
std::string LocalNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &local);
  return buf;
}

// The word after the first comma chooses the form: date gives the day alone, while no word, an
// empty word and datetime give day and time. What follows a second comma is ignored, so
// #$time,date,x is still a date.
TEST_F(VariableTest, ClockFormsUseTheLocalTime) {
  const char* kDate = "%Y-%m-%d";
  const char* kDateTime = "%Y-%m-%d %H:%M:%S";
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"#$time", kDateTime},  {"#$time,date", kDate},   {"#$time,datetime", kDateTime},
      {"#$time,", kDateTime}, {"#$time,date,x", kDate},
  };
  const std::string vars = Vars(R"({"#project":"p1"})");
  for (const auto& [name, format] : cases) {
    SCOPED_TRACE(name);
    // Reading the clock on both sides of the call leaves two accepted texts, such as 09:59:59
    // before and 10:00:00 after.
    std::string before = LocalNow(format);
    auto r = GetVariableVal(ctx_, sources(), name, vars);
    std::string after = LocalNow(format);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Kind, jsonpath::Kind::kString);
    // The call may straddle a second (or day) boundary.
    EXPECT_TRUE(r->Text() == before || r->Text() == after)
        << r->Text() << " not in [" << before << ", " << after << "]";
  }
}

}  // namespace
}  // namespace svc::flow
