/*
 * Checks how names and expressions become JavaScript source. QuoteJsString turns text into a
 * double-quoted literal, PropertyAccess uses such a literal as the key of a lookup on c, and
 * FunctionSource puts an expression behind the return of a handler taking c. Two tests compare the
 * generated text; the last runs it through DoScript to see that the engine reads the literal back
 * as the original name.
 */
#include "service/script/js_source.h"

#include <gtest/gtest.h>

#include "service/script/engine.h"

namespace svc::script {
namespace {

TEST(QuoteJsString, EscapesOnlyWhatCanBendTheLiteral) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Some inputs are split into adjacent literals because a hex escape takes every hex digit that
  // follows: "\x01b" would be one character, not two.
  const Case cases[] = {
      {"a", R"("a")"},
      {"a.b[0]", R"("a.b[0]")"},
      {"#$node.name", R"("#$node.name")"},
      {"名称", "\"名称\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {R"(\")", R"("\\\"")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("a\x01"
                   "b",
                   3),
       R"("a\u0001b")"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteJsString(c.in), c.want) << c.in;
  }
}

TEST(PropertyAccess, PlainNamesReadAsBefore) {
  EXPECT_EQ(PropertyAccess("a"), R"(c["a"])");
  EXPECT_EQ(PropertyAccess("list.0.x"), R"(c["list.0.x"])");
  EXPECT_EQ(FunctionSource(R"(c["a"]*2)"), R"(function handler(c) { return c["a"]*2 })");
}

// A name holding quotes or backslashes reaches exactly its own entry in the
// argument table and cannot change the script around it.
TEST(PropertyAccess, HostileNamesStayInsideTheLiteral) {
  const std::string names[] = {
      R"(a"b)", R"(a\b)", R"(x"]+(globalThis.hit=1)+c["y)", R"(\)", "a\nb", R"(a\"b)",
  };
  for (const auto& name : names) {
    json::Value table = json::Value::object();
    table[name] = "value of " + name;
    // Bait for the name that closes the bracket: if it broke out of its literal, the script would
    // add up c["x"], the assignment and c["y"].
    table["x"] = "X";
    table["y"] = "Y";
    Options quiet;
    quiet.Trace = false;
    // The suffix reads "undefined" as long as no name ran its assignment to globalThis.hit.
    const std::string body = PropertyAccess(name) + " + (typeof globalThis.hit)";
    auto r = DoScript(FunctionSource(body), {table}, quiet);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().Text();
    EXPECT_EQ(r->Text, "value of " + name + "undefined") << name;
  }
}

}  // namespace
}  // namespace svc::script
