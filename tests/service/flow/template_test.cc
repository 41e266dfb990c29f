#include "service/flow/template.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "flow_fixture.h"

namespace svc::flow {
namespace {

using flowtest::FlowTest;

const char* kVariables = R"({
  "#project": "p1",
  "a": 2, "b": "kg", "five": 5, "half": 0.5, "n": null,
  "obj": {"p": "${a}", "@#$k": 1},
  "list": [1, 2, 3],
  "s": "${a}",
  "m": "@#$max",
  "q\"x": 21,
  "w.v": 1,
  "#$node": {"id": "n1", "_tableName": "node"}
})";

class TemplateTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    core().SetRecord("core/node/_id/n1", R"({"label":"Pump"})");
    vars_ = Vars(kVariables);
  }

  json::Value Parse(const std::string& text) { return json::Unmarshal(text).value(); }

  std::string vars_;
};

struct Case {
  std::string input;
  std::string want;   // the result as JSON, when no error
  std::string error;  // the start of the error text, empty for success
};

TEST_F(TemplateTest, FillsStrings) {
  const std::vector<Case> cases = {
      // Whole-string placeholders give the native value, anything else text.
      {"${a}", "2", ""},
      {"{{a}}", "2", ""},
      {"${b}", R"("kg")", ""},
      {"${n}", "null", ""},
      {"${half}", "0.5", ""},
      {"${list}", "[1,2,3]", ""},
      {"${obj}", R"({"@#$k":1,"p":"${a}"})", ""},  // not walked again
      {"n=${five}", R"("n=5")", ""},
      {"x${a}", R"("x2")", ""},
      {"${a}${a}", R"("22")", ""},
      {"${a}-{{a}}", R"("2-2")", ""},
      {"${a}/${b}", R"("2/kg")", ""},
      {"[${n}]", R"("[]")", ""},
      {"${list}!", R"("[1,2,3]!")", ""},
      {"plain text", R"("plain text")", ""},
      {"${}", R"("${}")", ""},
      {"${a\n}", R"("${a\n}")", ""},
      {"${a${b}}", "", "变量值[a${b]不存在或格式不正确"},
      {"${nope} ${a}", "", "变量值[nope]不存在或格式不正确"},
      // Fragments first, then placeholders.
      {"{#${a}+1#}${b}", R"("3kg")", ""},
      {"{#${a}+1#}", "3", ""},
      {"<js>${a}*2</js>", "4", ""},
      {"x{#${a}+1#}", R"("x3")", ""},
      {"{#${a}+1#}{#${a}+1#}", R"("33")", ""},
      {"{#${a}+1#}<js>${a}*10</js>", R"("320")", ""},
      {"{#${half}*2#}", "1", ""},
      {"{#${a}/4#}", "0.5", ""},
      {"{#${list}#}", "[1,2,3]", ""},
      {"x{#${list}#}", R"("x1,2,3")", ""},
      {"{#({v: ${a}})#}", R"({"v":2})", ""},
      {"x{#({v: ${a}})#}", R"("x[object Object]")", ""},
      {"{#${a} > 1#}", "true", ""},
      {"{#${a} ? undefined : 1#}", "null", ""},
      {"x{#${a} ? undefined : 1#}", R"("xundefined")", ""},
      {"{#${n}#}", "null", ""},
      // A whole-string script result is final; one inserted as text is
      // searched again for placeholders.
      {"{#${s}#}", R"("${a}")", ""},
      {"x{#${s}#}", R"("x2")", ""},
      {"x{#${a} > 1 ? '$' + '{b}' : ''#}", R"("xkg")", ""},
      // One pass: a value is not searched for the other placeholders.
      {"${s}${a}", R"("${a}2")", ""},
      // Fragments without variables are not run.
      {"{#1+2#}", R"("1+2")", ""},
      {"{#moment().year()#}", "\"moment().year()\"", ""},
      {"<js>while(true){}</js>", "\"while(true){}\"", ""},
      // The libraries are there.
      {"{#_.sum(${list})#}", "6", ""},
      {"{#typeof moment(${a})#}", R"("object")", ""},
      // A fragment over two lines is not one.
      {"{#${a}\n+1#}", R"("{#2\n+1#}")", ""},
      // Script failures.
      {"{#${a}+#}", "", "脚本执行错误,"},
      {"{#${obj}.missing.deep#}", "", "脚本函数执行错误,"},
      {"{#(function(){ throw new Error('kaput') })(${a})#}", "", "脚本函数执行错误,"},
      {"{#${nope}+1#}", "", "变量值[nope]不存在或格式不正确"},
      // Names with a quote or a backslash reach the script as written.
      {"{#${q\"x}*2#}", "42", ""},
      {R"({#${w\.v}+1#})", "2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = resolver().TemplateParse(ctx_, c.input, vars_);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, Parse(c.want)) << r->dump();
    } else {
      ASSERT_FALSE(r.has_value()) << r->dump();
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    }
  }
}

// Text a script inserts is searched for placeholders, wherever the script
// got it from (a template kept in a variable goes through a fragment), and
// the look-ups it names are made; text a plain placeholder inserts is not
// searched again in the same pass.
TEST_F(TemplateTest, InsertedScriptTextIsResolvedAgain) {
  const std::string vars = Vars(R"({
    "#project": "p1", "a": 2, "n": 5, "s": "${a}", "sv": "${#$systemVariable.limit}",
    "dollar": "$", "rest": "{a}", "keys": {"${a}": 1}, "deep": [[{"t": "${a}"}]], "nums": [1, [2]]
  })");
  core().SetSystemVariable("limit", R"({"uid":"limit","type":"number","value":80})");
  struct Row {
    std::string input;
    std::string want;
    size_t lookUps;  // platform requests the string costs
  };
  const std::vector<Row> rows = {
      {"{#${sv}#}!", "80!", 1},
      {"x${sv}", "x${#$systemVariable.limit}", 0},
      {"${sv}!", "${#$systemVariable.limit}!", 0},
      {"{#${dollar} + ${rest}#}.", "2.", 0},
      {"{#Object.keys(${keys})[0]#}.", "2.", 0},
      {"{#${deep}[0][0].t#}.", "2.", 0},
      {"{#${s}#}-${a}", "2-2", 0},
      {"${a}{#${s}#}", "22", 0},
      {"{#${s}#}{#${n}*2#}", "210", 0},
      {"{#${nums}.length ? '$' + '{a}' : ''#}.", "2.", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    core().Clear();
    auto r = resolver().TemplateParse(ctx_, row.input, vars);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, row.want);
    EXPECT_EQ(core().Requests().size(), row.lookUps);
  }
}

// Thousands of distinct placeholders in one string, each also in the other
// form, fill in one pass (bench/flow measures how the cost grows).
TEST_F(TemplateTest, ManyDistinctPlaceholders) {
  json::Value table = json::Value::object();
  table["#project"] = "p1";
  std::string input;
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    table["k" + std::to_string(i)] = "v" + std::to_string(i);
    input += "${k" + std::to_string(i) + "}{{k" + std::to_string(i) + "}},";
    want += "v" + std::to_string(i) + "v" + std::to_string(i) + ",";
  }
  auto r = resolver().TemplateParse(ctx_, input, json::Marshal(table).value());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, want);
}

// The converted configuration is held within its limit: a string is
// measured before it is built, whatever made it large.
TEST_F(TemplateTest, ConvertedConfigurationHasALimit) {
  Options small;
  small.Script.Trace = false;
  small.ConfigLimitBytes = 1000;
  const Resolver limited(small, lookups());
  const std::string vars = Vars(R"({"#project":"p1","a":2,"big":")" + std::string(300, 'x') + R"(","list":[1,2,3]})");
  const std::string tooLarge = "the converted configuration is larger than 1000 bytes";
  struct Case {
    std::string config;
    std::string error;  // empty: converted
  };
  const std::vector<Case> cases = {
      {R"({"k":"${big}${big}${big}"})", ""},
      {R"({"k":"${big}${big}${big}${big}"})", tooLarge},
      {R"({"k":"${big}","l":["${big}","${big}","${big}"]})", tooLarge},
      {R"({"k":"{#${big}.repeat(4)#}"})", tooLarge},
      {R"({"k":"x{#${big}.repeat(4)#}"})", tooLarge},
      {R"({"k":"{#[${big}, ${big}, ${big}, ${big}]#}"})", tooLarge},
      {R"({")" + std::string(600, 'k') + R"(":")" + std::string(500, 'v') + R"("})", tooLarge},
      {R"({"k":"${a}","l":"${list}"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.substr(0, 60));
    auto r = limited.ConvertVariable(ctx_, vars, Parse(c.config));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// Look-ups answered from memory: the node record "n1" of project "p1", and
// nothing else. Counts the records asked for.
class MemoryLookups : public Lookups {
 public:
  errors::Result<std::vector<SystemVariable>> FindSystemVariables(const Context&, const std::string&,
                                                                  std::string_view) override {
    return std::vector<SystemVariable>{};
  }
  errors::Result<json::Value> FindRecord(const Context&, RecordKind kind, const std::string& project,
                                         std::string_view id) override {
    ++records;
    if (kind == RecordKind::kNode && project == "p1" && id == "n1") return json::Value::object({{"label", "Pump"}});
    return errors::Fail(std::string("no such record"));
  }
  std::atomic<int> records{0};
};

std::string LocalDate(std::chrono::system_clock::time_point t) {
  std::time_t at = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&at, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// Each resolver reads its own options, whatever the others were built with,
// while they share the look-ups.
TEST(ResolverTest, ResolversKeepTheirOwnOptions) {
  MemoryLookups lookups;
  const auto early = std::chrono::system_clock::from_time_t(1579089600);  // 2020-01-15 12:00 UTC
  const auto late = std::chrono::system_clock::from_time_t(1721044800);   // 2024-07-15 12:00 UTC
  Options tight;
  tight.Now = early;
  tight.ConfigLimitBytes = 20;
  Options roomy;
  roomy.Now = late;
  const Resolver a(tight, lookups);
  const Resolver b(roomy, lookups);
  const Context ctx = Context::Background();
  const std::string vars = R"({"#$node":{"_tableName":"node","id":"n1"},"#project":"p1","b":"abcdefgh"})";
  const json::Value config = json::Value::object({{"k", "${b}${b}${b}"}});

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(a.TemplateParse(ctx, "${#$time,date}", vars).value(), LocalDate(early));
    EXPECT_EQ(b.TemplateParse(ctx, "${#$time,date}", vars).value(), LocalDate(late));
    auto refused = a.ConvertVariable(ctx, vars, config);
    ASSERT_FALSE(refused.has_value()) << refused->dump();
    EXPECT_EQ(refused.error().Text(), "the converted configuration is larger than 20 bytes");
    auto converted = b.ConvertVariable(ctx, vars, config);
    ASSERT_TRUE(converted.has_value()) << converted.error().Text();
    EXPECT_EQ(*converted, json::Value::object({{"k", "abcdefghabcdefghabcdefgh"}}));
    EXPECT_EQ(a.TemplateParse(ctx, "${#$node.label}", vars).value(), "Pump");
    EXPECT_EQ(b.TemplateVariable(ctx, "x${#$node.label}", vars).value(), "xPump");
  }
  EXPECT_EQ(lookups.records.load(), 4);
}

TEST_F(TemplateTest, ScriptErrorsCarryTheEngineText) {
  auto thrown = resolver().TemplateParse(ctx_, "{#(function(){ throw new Error('kaput') })(${a})#}", vars_);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_NE(thrown.error().Text().find("kaput"), std::string::npos) << thrown.error().Text();
}

TEST_F(TemplateTest, QuotedNamesCannotChangeTheScript) {
  // Each name is a variable of its own; the script must see its value and
  // nothing of the name's text.
  const std::string vars = Vars(R"({"x\"]+100+c[\"x": 1, "y\\": 2, "z\"]; throw 1; c[\"z": 3})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({#${x"]+100+c["x}#})", "1"},
      {R"({#${y\\}#})", "2"},
      {R"({#${z"]; throw 1; c["z}#})", "3"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto r = resolver().TemplateParse(ctx_, input, vars);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, Parse(want));
  }
}

TEST_F(TemplateTest, EachDistinctPlaceholderIsLookedUpOncePerString) {
  auto r = resolver().TemplateParse(ctx_, "${#$node.label}-${#$node.label}", vars_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "Pump-Pump");
  EXPECT_EQ(core().Requests().size(), 1u);

  // The same placeholder in another string is looked up again.
  core().Clear();
  auto tree = resolver().ConvertVariable(ctx_, vars_, Parse(R"({"x":"${#$node.label}","y":["${#$node.label}"]})"));
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  EXPECT_EQ(*tree, Parse(R"({"x":"Pump","y":["Pump"]})"));
  EXPECT_EQ(core().Requests().size(), 2u);

  // A fragment written twice is evaluated once.
  core().Clear();
  auto twice = resolver().TemplateParse(ctx_, "{#${#$node.label}#}/{#${#$node.label}#}", vars_);
  ASSERT_TRUE(twice.has_value()) << twice.error().Text();
  EXPECT_EQ(*twice, "Pump/Pump");
  EXPECT_EQ(core().Requests().size(), 1u);

  // Inside a script every occurrence is its own look-up.
  core().Clear();
  auto script = resolver().TemplateParse(ctx_, "{#${#$node.label}+${#$node.label}#}", vars_);
  ASSERT_TRUE(script.has_value()) << script.error().Text();
  EXPECT_EQ(*script, "PumpPump");
  EXPECT_EQ(core().Requests().size(), 2u);
}

TEST_F(TemplateTest, ScriptWithoutVariablesIsNotRun) {
  auto r = resolver().TemplateScript(ctx_, "1+2", vars_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Text, "1+2");
  EXPECT_EQ(r->Native, "1+2");

  auto run = resolver().TemplateScript(ctx_, "${a}*2", Vars(R"({"a":21})"));
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->Text, "42");
  EXPECT_EQ(run->Native, 42);
}

TEST_F(TemplateTest, ConvertsATree) {
  const std::string config = R"({
    "@#$set": {
      "a@#$b@#$c": "@#$inc",
      "plain": "text",
      "list": [{"@#$deep": "${a}", "keep": [{"x@#$": "${m}"}]}, "@#${a}", 1, 0.5, true, null, {}, []],
      "obj": "${obj}",
      "script": "x{#${b}+'@#$'#}",
      "whole": "{#'@#$'+${b}#}"
    },
    "n": 3, "f": false, "e": {}, "l": []
  })";
  auto r = resolver().ConvertVariable(ctx_, vars_, Parse(config));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, Parse(R"({
    "$set": {
      "a$b$c": "$inc",
      "plain": "text",
      "list": [{"$deep": 2, "keep": [{"x$": "$max"}]}, "@#2", 1, 0.5, true, null, {}, []],
      "obj": {"p": "${a}", "@#$k": 1},
      "script": "xkg$",
      "whole": "$kg"
    },
    "n": 3, "f": false, "e": {}, "l": []
  })"))
      << r->dump();
}

TEST_F(TemplateTest, RenamedKeyIsConvertedOnce) {
  // "@#$x" becomes "$x", the key of another entry: whichever survives, its
  // value is converted exactly once ("${s}" gives the text "${a}", which must
  // not be filled again).
  auto r = resolver().ConvertVariable(ctx_, vars_, Parse(R"({"@#$x":"${s}","$x":"${s}"})"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, Parse(R"({"$x":"${a}"})"));
}

TEST_F(TemplateTest, FailureNamesTheString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"outer":{"list":[1,{"deep":"x${nope}"}]}})", "替换模版[x${nope}]数据错误,变量值[nope]不存在或格式不正确"},
      {R"(["ok", ["{#${a}+#}"]])", "替换模版[{#${a}+#}]数据错误,脚本执行错误,"},
      {R"({"k":"${#$node.missing}"})", "替换模版[${#$node.missing}]数据错误,项目[p1]变量[#$node.missing]变量不存在"},
  };
  for (const auto& [config, want] : cases) {
    SCOPED_TRACE(config);
    auto r = resolver().ConvertVariable(ctx_, vars_, Parse(config));
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_TRUE(r.error().Text().starts_with(want)) << r.error().Text();
  }
}

TEST_F(TemplateTest, FourThreadsConvertAtOnce) {
  const std::string config = R"({"@#$v":"${a}","s":"{#${a}*${five}#}","l":["${b}","x{#_.sum(${list})#}"],
                                 "r":"${#$node.label}"})";
  const json::Value want = Parse(R"({"$v":2,"s":10,"l":["kg","x6"],"r":"Pump"})");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = resolver().ConvertVariable(Context::Background(), vars_, Parse(config));
        if (!r) {
          failures[t] = r.error().Text();
        } else if (*r != want) {
          failures[t] = r->dump();
        } else {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(good.load(), 40);
}

// Builds [[[...["${a}"]...]]] without the JSON reader, which would refuse it.
json::Value Nested(int depth) {
  json::Value v = "${a}";
  for (int i = 0; i < depth; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST_F(TemplateTest, DeepNesting) {
  // Deep but within bounds: converted all the way down.
  auto ok = resolver().ConvertVariable(ctx_, vars_, Nested(1000));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  const json::Value* inner = &*ok;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(*inner, 2);

  // Deeper: an error, never a crash, also far beyond any stack's reach.
  for (int depth : {1001, 5000, 200000}) {
    auto deep = resolver().ConvertVariable(ctx_, vars_, Nested(depth));
    ASSERT_FALSE(deep.has_value()) << depth;
    EXPECT_EQ(deep.error().Text(), "the configuration is nested deeper than 1000 levels");
  }
}

TEST_F(TemplateTest, DeepVariables) {
  // A variables document nested deeper than the codec reads: a whole-string
  // placeholder of it fails instead of yielding a wrong value.
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  std::string vars = R"({"#project":"p1","d":)" + deep + R"(,"a":1})";
  auto text = resolver().TemplateParse(ctx_, "x${a}", vars);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, "x1");
  auto whole = resolver().TemplateParse(ctx_, "${d}", vars);
  EXPECT_FALSE(whole.has_value());

  // Deep values within the reader's bound reach a script whole.
  std::string d9 = std::string(9000, '[') + std::string(9000, ']');
  std::string vars9 = R"({"#project":"p1","d":)" + d9 + "}";
  auto script = resolver().TemplateParse(ctx_, "{#${d}.length#}", vars9);
  ASSERT_TRUE(script.has_value()) << script.error().Text();
  EXPECT_EQ(*script, 1);
}

}  // namespace
}  // namespace svc::flow
