#include "app/model/entity/cmd_handler_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "service/api/types.h"

namespace app::entity {
namespace {

using svc::json::Value;

CmdHandlerConfig Full() {
  CmdHandlerConfig c;
  c.Model = GeneralIDName{"m1", "Pump <A&B>"};
  c.Nodes = std::vector<GeneralIDName>{{"pump-1", "泵 1"}, {"pump-2", "\"quoted\"\n"}};
  c.CommandType = "node";
  c.Name = "start";
  c.Params = JsonMap{{"speed", 1450.0}, {"list", Value::array({1e-7, "x", nullptr, true})}, {"o", Value::object()}};
  c.NodeIds = std::vector<std::string>{};
  c.Query = "{}";
  c.Type = "t";
  c.Command = {"stop", "n", "m", "soft", -3, JsonMap{{"mode", "SOFT"}}, "return 1"};
  c.Signature = {"ann", std::vector<std::string>{"bob"}, "why\u2028"};
  return c;
}

// The body sent to the driver: the text written straight from the record is
// the text of its tree, and a request body carries it (or its error).
TEST(CmdHandlerConfig, WritesTheTextOfItsTree) {
  CmdHandlerConfig withNan = Full();
  (*withNan.Command.Params)["ratio"] = std::nan("");
  for (const CmdHandlerConfig& c : {CmdHandlerConfig{}, Full(), withNan}) {
    const auto want = svc::json::Marshal(ToJson(c));
    const auto got = svc::json::Marshal(c);
    const auto body = svc::api::Data(c).Json();
    ASSERT_EQ(bool(got), bool(want));
    ASSERT_EQ(bool(body), bool(want));
    if (want) {
      EXPECT_EQ(*got, *want);
      EXPECT_EQ(*body, *want);
    } else {
      EXPECT_EQ(got.error().Text(), "json: unsupported value: NaN");
      EXPECT_EQ(body.error().Text(), want.error().Text());
    }
  }
  EXPECT_EQ(*svc::json::Marshal(CmdHandlerConfig{}),
            R"({"model":null,"node":null,"commandType":"","name":"","params":null,"nodeIds":null,"query":"",)"
            R"("type":"","command":{"name":"","nodeId":"","modelId":"","type":"","retry":0,"params":null,)"
            R"("paramsScript":""},"signature":{"username":"","authorizer":null,"causeDescription":""}})");
}

}  // namespace
}  // namespace app::entity
