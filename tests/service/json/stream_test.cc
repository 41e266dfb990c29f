/*
 * Checks the stream encoder, which ends each value with a newline, and the decoder, which takes
 * one value per call and reports EOF once the input is used up.
 */
#include "service/json/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace svc::json {
namespace {

TEST(Stream, EncoderWritesOneLinePerValue) {
  std::ostringstream out;
  auto enc = NewEncoder(out);
  ASSERT_TRUE(enc.Encode(Value::object({{"b", 1.0}, {"a", "<x>"}})).has_value());
  ASSERT_TRUE(enc.Encode(Value::array({1.5, nullptr})).has_value());
  EXPECT_EQ(out.str(), "{\"a\":\"\\u003cx\\u003e\",\"b\":1}\n[1.5,null]\n");
  EXPECT_FALSE(enc.Encode(Value(std::nan(""))).has_value());
}

TEST(Stream, DecoderReadsSuccessiveValuesThenEOF) {
  // Brackets and escaped quotes inside strings must not end a value, and null{ shows that
  // neighbours need no space between them.
  std::istringstream in(R"( {"a":"}]\"","b":[1,{"c":2}]} [3] "s\"]" 12 true null{"x":1})");
  auto dec = NewDecoder(in);
  std::vector<std::string> got;
  Value v;
  for (;;) {
    auto st = dec.Decode(v);
    if (!st) {
      EXPECT_EQ(st.error().Text(), "EOF");
      break;
    }
    got.push_back(*Marshal(v));
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"a":"}]\"","b":[1,{"c":2}]})", "[3]", R"("s\"]")", "12", "true", "null",
                                           R"({"x":1})"}));
}

TEST(Stream, DecoderReportsMalformedValues) {
  std::istringstream in("[1, 2");
  Value v;
  // Input that ends inside a value must not look like the normal end of the stream, or a loop like
  // the one above would stop without noticing.
  auto st = NewDecoder(in).Decode(v);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text(), "EOF");
}

}  // namespace
}  // namespace svc::json
