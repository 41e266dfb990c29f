/*
 * Checks how Unmarshal turns JSON text into a Value and how Marshal writes such a Value back. Both
 * return a result that is false on failure, so the tests assert it before they use the value, or
 * read error().Text() for the message. Tables of text and outcome cover numbers, strings and
 * syntax errors, and generated texts probe nesting on both sides of kMaxDepth. The last test
 * repeats one read and write from four threads at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "service/json/json.h"

namespace svc::json {
namespace {

// Integers beyond 2^53 are rounded because the target is a double: 9007199254740993 lies halfway
// between ...992 and ...994 and goes to the even one. Underflow is accepted as a signed zero,
// whereas overflow such as 1e400 is an error, listed among the bad texts below.
TEST(Unmarshal, ReadsEveryNumberAsDouble) {
  struct NumberCase {
    const char* text;
    double want;
  };
  const NumberCase cases[] = {
      {"0", 0},
      {"-0", -0.0},
      {"42", 42},
      {"-17", -17},
      {"0.5", 0.5},
      {"1E3", 1000},
      {"1e+2", 100},
      {"2.5e-3", 0.0025},
      {"9007199254740993", 9007199254740992.0},  // nearest double (ties to even)
      {"9007199254740995", 9007199254740996.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"5e-324", 5e-324},
      {"1e-400", 0},  // underflow reads as zero
      {"-1e-400", -0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    auto v = Unmarshal(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
    ASSERT_TRUE(v->is_number_float()) << c.text;
    EXPECT_EQ(v->get<double>(), c.want) << c.text;
    // -0.0 == 0.0 holds, so the check above would accept a lost minus sign for -0 and -1e-400.
    EXPECT_EQ(std::signbit(v->get<double>()), std::signbit(c.want)) << c.text;
  }
}

TEST(Unmarshal, ReadsStrings) {
  struct StringCase {
    const char* text;
    std::string want;
  };
  const StringCase cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u8bbe")", "é设"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", "\uFFFD"},  // unpaired high surrogate
      {R"("\ud800x")", "\uFFFDx"},
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud800\u0041")", "\uFFFDA"},  // the second escape stands on its own
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},  // invalid UTF-8 replaced byte by byte
      {"\"\xe4\xb8\"", "\uFFFD\uFFFD"},
      {"\"设备\"", "设备"},
  };
  for (const auto& c : cases) {
    auto v = Unmarshal(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.text;
  }
}

TEST(Unmarshal, ReadsStructure) {
  auto v = Unmarshal(" \t\r\n{\"b\" : [true, false, null, {}, []], \"a\":{\"x\":\"y\"}, \"a\":1} \n");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->at("a").get<double>(), 1);  // the last duplicate wins
  // Marshal sorts the keys of a Value, so a precedes b although the text had b first.
  EXPECT_EQ(*Marshal(*v), R"({"a":1,"b":[true,false,null,{},[]]})");
}

// Text that stops early and text with a wrong character get different messages: tru just ends,
// while trux names the x and the e expected in its place. In 01 the 0 is already a complete value,
// so the 1 is reported as stray text after it.
TEST(Unmarshal, RejectsBadTextWithClearMessages) {
  struct BadCase {
    std::string text;
    const char* want;
  };
  const BadCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {std::string("\x01", 1), "invalid character '\\x01' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"// c\n1", "invalid character '/' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into value of type double"},
      {"-1e400", "json: cannot unmarshal number -1e400 into value of type double"},
  };
  for (const auto& c : cases) {
    auto v = Unmarshal(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Text(), c.want) << c.text;
  }
}

TEST(Unmarshal, BoundsNestingDepth) {
  // Puts depth copies of open and of close around a 1: nested(2, "[", "]") is [[1]], and the
  // reserve of 2 * (1 + 1) + 1 = 5 bytes fits it exactly.
  auto nested = [](size_t depth, const std::string& open, const std::string& close) {
    std::string s;
    s.reserve(depth * (open.size() + close.size()) + 1);
    for (size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Hostile depths: well formed or not, an error and no stack overflow.
  for (const auto& text : {std::string(100000, '['), nested(100000, "[", "]"), nested(100000, "{\"a\":", "}"),
                           nested(kMaxDepth + 1, "[", "]"), std::string(kMaxDepth + 1, '[') + "]"}) {
    // The depth error has to come before the end of the text is reached, since the unclosed texts
    // would otherwise report an unexpected end of input.
    auto v = Unmarshal(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), "exceeded max depth");
  }
  // The limit itself is fine, and such a value writes back unchanged.
  for (const auto& text : {nested(kMaxDepth, "[", "]"), nested(kMaxDepth, "{\"a\":", "}")}) {
    auto v = Unmarshal(text);
    ASSERT_TRUE(v) << v.error().Text();
    auto back = Marshal(*v);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, text);
  }
}

TEST(Unmarshal, WriterDepthIsBoundedToo) {
  Value v = 1.0;
  // i runs from 0 to kMaxDepth inclusive, so the 1.0 ends up inside kMaxDepth + 1 arrays, one more
  // than may be written. The expected message spells the limit out and has to change together with
  // kMaxDepth.
  for (int i = 0; i <= kMaxDepth; ++i) {
    Value a = Value::array();
    a.push_back(std::move(v));
    v = std::move(a);
  }
  auto got = Marshal(v);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "json: nesting depth exceeds 10000");
}

TEST(Codec, IsSafeFromManyThreads) {
  const std::string doc = R"({"a":[1,2.5,"<x>"],"b":{"c":null,"d":"设备"},"e":1e+21})";
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start, so no two threads write the same int and
  // the vector is not reallocated under them.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto v = Unmarshal(doc);
        // A failed read is passed on as a failed Result, so read errors, write errors and
        // differing text all land in the same count.
        auto s = v ? Marshal(*v) : Result<std::string>(std::unexpected(v.error()));
        if (!s || *s != R"({"a":[1,2.5,"\u003cx\u003e"],"b":{"c":null,"d":"设备"},"e":1e+21})") ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace svc::json
