/*
 * Checks the text that FormatDefault makes of a list of JSON values: maps with sorted keys,
 * space-separated arrays, <nil> for null and an exponent for very large or small numbers. Each
 * case is parsed, converted to doubles and compared.
 */
#include "service/script/internal/default_format.h"

#include <gtest/gtest.h>

namespace svc::script {
namespace {

TEST(FormatDefault, RendersTheArgumentList) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"([{"a":21}])", "[map[a:21]]"},
      {R"([{"b":"kg","a":[1,2.5,null,true],"c":{}}])", "[map[a:[1 2.5 <nil> true] b:kg c:map[]]]"},
      {R"([0.5, -3, 100000, 1000000, 1234567, 0.0001, 0.00001, 1e21, 0])",
       "[0.5 -3 100000 1e+06 1.234567e+06 0.0001 1e-05 1e+21 0]"},
      {R"([])", "[]"},
      {R"([{"nested":{"z":1,"a":{"k":"v w"}}}])", "[map[nested:map[a:map[k:v w] z:1]]]"},
  };
  for (const auto& c : cases) {
    auto parsed = json::Value::parse(c.json);
    // The service's documents hold every number as a double.
    std::vector<json::Value> list;
    for (auto& e : parsed) list.push_back(e);
    // Recursion needs a named std::function. The parser stores 1000000 as an integer; converted,
    // it must print as 1e+06.
    std::function<void(json::Value&)> toDouble = [&](json::Value& v) {
      if (v.is_number()) v = v.get<double>();
      if (v.is_structured())
        for (auto& e : v) toDouble(e);
    };
    for (auto& e : list) toDouble(e);
    EXPECT_EQ(FormatDefault(list), c.want) << c.json;
  }
}

}  // namespace
}  // namespace svc::script
