/*
 * Checks the exact text that Marshal and its relatives produce: escaping, number formats, key
 * order, indentation and errors. Value objects come out with sorted keys, Ordered ones in
 * insertion order, and both pass through the same expectations on escaping. Doubles are also read
 * back, because the short form has to restore the same number. NaN and infinities have no JSON
 * form and must fail without disturbing later calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "service/json/json.h"

namespace svc::json {
namespace {

struct WriteCase {
  const char* name;
  Value value;
  std::string want;
};

// Takes a std::string so that a row can pass a length: "a\0b" given as a plain C string would end
// at the NUL and lose the b.
Value Str(std::string s) { return Value(std::move(s)); }

TEST(Marshal, WritesGoCompatibleText) {
  const WriteCase cases[] = {
      {"keys in byte order, html escaped", Value{{"b", 1.0}, {"a", "<x>"}}, R"({"a":"\u003cx\u003e","b":1})"},
      {"ampersand", Str("a&b"), R"("a\u0026b")"},
      {"quote and backslash", Str("say \"hi\" \\ bye"), R"("say \"hi\" \\ bye")"},
      {"named control escapes", Str("\n\r\t"), R"("\n\r\t")"},
      {"other controls as \\u00XX", Str(std::string("\b\f\x01\x1f", 4)), R"("\u0008\u000c\u0001\u001f")"},
      {"NUL", Str(std::string("a\0b", 3)), R"("a\u0000b")"},
      {"DEL and slash unescaped", Str("\x7f/"), "\"\x7f/\""},
      {"line and paragraph separators", Str("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {"valid multi-byte kept", Str("设备😀é"), "\"设备😀é\""},
      {"invalid byte",
       Str("a\xff"
           "b"),
       R"("a\ufffdb")"},
      {"truncated sequence: each byte replaced", Str("\xe4\xb8"), R"("\ufffd\ufffd")"},
      {"encoded surrogate", Str("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},
      {"overlong NUL", Str("\xc0\x80"), R"("\ufffd\ufffd")"},
      {"above U+10FFFF", Str("\xf4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"keys escaped too", Value{{"<k>", true}}, R"({"\u003ck\u003e":true})"},
      {"keys sort by bytes, not locale", Value{{"b", 1.0}, {"B", 2.0}, {"é", 3.0}, {"a", 4.0}},
       R"({"B":2,"a":4,"b":1,"é":3})"},
      {"null bool", Value::array({nullptr, true, false}), "[null,true,false]"},
      {"empty containers", Value{{"a", Value::array()}, {"o", Value::object()}}, R"({"a":[],"o":{}})"},
      {"nesting", Value{{"x", Value::array({Value{{"y", Value::array({1.0, "z"})}}})}}, R"({"x":[{"y":[1,"z"]}]})"},
  };
  for (const auto& c : cases) {
    auto got = Marshal(c.value);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The notation changes with the size: 1e-6 is still written as 0.000001, but 1e-7 with an
// exponent, and 1e20 is written out in digits, but 1e21 as 1e+21. Rows on both sides of each
// border guard the switch.
TEST(Marshal, WritesDoublesLikeGo) {
  struct NumberCase {
    double d;
    const char* want;
  };
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-42, "-42"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {-1.5, "-1.5"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},        // beyond 2^53: still exact digits
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest digits, zero padded
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    auto got = Marshal(Value(c.d));
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
    // Shortest round trip: reading the text gives the same bits back.
    auto back = Unmarshal(*got);
    ASSERT_TRUE(back) << c.want;
    double r = back->get<double>();
    EXPECT_EQ(r, c.d) << c.want;
    // The equality above treats 0 and -0 as the same, so the sign of a zero needs its own check.
    EXPECT_EQ(std::signbit(r), std::signbit(c.d)) << c.want;
  }
}

// Integers that a Value stores as such do not pass through double: 2^53 + 1 keeps its final 3, and
// the largest uint64 is written in full.
TEST(Marshal, WritesStoredIntegersExactly) {
  EXPECT_EQ(*Marshal(Value(int64_t{9007199254740993})), "9007199254740993");
  EXPECT_EQ(*Marshal(Value(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(*Marshal(Value(int64_t{-7})), "-7");
}

TEST(Marshal, RejectsNaNAndInfinities) {
  const std::pair<double, const char*> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [d, want] : cases) {
    // The bad number follows a valid 1.0 inside nested containers, so the error arises after part
    // of the text has been produced.
    auto got = Marshal(Value{{"a", Value::array({1.0, d})}});
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().Text(), want);
    // AppendNumber adds to text the caller already has, so a failure must leave that text as it
    // was, with no half-written number behind it.
    std::string out = "x";
    EXPECT_FALSE(AppendNumber(out, d));
    EXPECT_EQ(out, "x");
  }
  // The failure leaves the thread's buffer usable for the next call.
  EXPECT_EQ(*Marshal(Value{{"a", 1.0}}), R"({"a":1})");
}

TEST(Marshal, OrderedKeepsInsertionOrder) {
  Ordered o;
  o["z"] = 1.0;
  // A nested Ordered keeps its order too: y stays ahead of b.
  o["a"] = Ordered{{"y", "<"}, {"b", nullptr}};
  EXPECT_EQ(*Marshal(o), R"({"z":1,"a":{"y":"\u003c","b":null}})");
}

TEST(MarshalIndent, MatchesGoLayout) {
  Value v{{"b", Value::array({1.0, Value::object(), Value::array()})}, {"a", Value{{"c", "d"}}}};
  // The prefix opens each line except the first, which the caller is expected to have started.
  // Empty containers stay on one line as {} and [], and a lone scalar gets no prefix at all.
  EXPECT_EQ(*MarshalIndent(v, ">", "  "),
            "{\n"
            ">  \"a\": {\n"
            ">    \"c\": \"d\"\n"
            ">  },\n"
            ">  \"b\": [\n"
            ">    1,\n"
            ">    {},\n"
            ">    []\n"
            ">  ]\n"
            ">}");
  EXPECT_EQ(*MarshalIndent(Value(1.5), ">", "\t"), "1.5");
  Ordered o;
  o["z"] = Ordered::array({true});
  o["a"] = 2.0;
  EXPECT_EQ(*MarshalIndent(o, "", " "), "{\n \"z\": [\n  true\n ],\n \"a\": 2\n}");
  EXPECT_EQ(MarshalIndent(Value(std::nan("")), "", " ").error().Text(), "json: unsupported value: NaN");
}

TEST(AppendQuoted, AppendsToExistingText) {
  std::string out = "key=";
  // Adds the surrounding quotes itself and keeps the key= already in out.
  AppendQuoted(out, "a<b");
  EXPECT_EQ(out, R"(key="a\u003cb")");
}

}  // namespace
}  // namespace svc::json
