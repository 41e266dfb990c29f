// The endpoints against an HTTP stub: one table row per member of every
// family (method, raw path, raw query, body), then the members that handle
// their request themselves, each with its own status rule.
#include <gmock/gmock.h>

#include <functional>

#include "service/api/api_fixture.h"
#include "service/api/query_option.h"

namespace apitest {
namespace {

using svc::api::Headers;
using svc::json::Value;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class EndpointTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    StoreToken("p1", "tok1", UnixNow() + 1000);
    StoreToken("baseToken", "base", UnixNow() + 1000);
  }
  Headers Project() { return Headers{{"x-request-project", "p1"}}; }
};

TEST_F(EndpointTest, EveryMemberOfEveryFamily) {
  using C = svc::api::Client;
  using H = Headers;
  struct Row {
    const char* name;
    std::function<svc::api::Status(C&, H&)> call;
    std::string method;
    std::string path;
    std::string query;
    std::string body;
  };
  const Value D = {{"k", "v"}};
  const std::string DB = R"({"k":"v"})";
  const Value Q = {{"q", 1}};
  const std::string QB = R"({"q":1})";
  const std::string QS = "query=%7B%22q%22%3A1%7D";
  Value out;
  const Row rows[] = {
      {"FindEventQuery", [&](C& c, H& h) { return c.FindEventQuery(ctx_, h, Q, &out); }, "GET", "/event/event", QS, ""},
      {"FindEventById", [&](C& c, H& h) { return c.FindEventById(ctx_, h, "i 1", &out); }, "GET", "/event/event/i%201",
       "", ""},
      {"SaveEvent", [&](C& c, H& h) { return c.SaveEvent(ctx_, h, D, &out); }, "POST", "/event/event", "", DB},
      {"DelEventById", [&](C& c, H& h) { return c.DelEventById(ctx_, h, "i 1", &out); }, "DELETE", "/event/event/i%201",
       "", ""},
      {"UpdateEventById", [&](C& c, H& h) { return c.UpdateEventById(ctx_, h, "i 1", D, &out); }, "PATCH",
       "/event/event/i%201", "", DB},
      {"ReplaceEventById", [&](C& c, H& h) { return c.ReplaceEventById(ctx_, h, "i 1", D, &out); }, "PUT",
       "/event/event/i%201", "", DB},
      {"FindHandlerQuery", [&](C& c, H& h) { return c.FindHandlerQuery(ctx_, h, Q, &out); }, "GET",
       "/event/eventHandler", QS, ""},
      {"FindHandlerById", [&](C& c, H& h) { return c.FindHandlerById(ctx_, h, "i 1", &out); }, "GET",
       "/event/eventHandler/i%201", "", ""},
      {"SaveHandler", [&](C& c, H& h) { return c.SaveHandler(ctx_, h, D, &out); }, "POST", "/event/eventHandler", "",
       DB},
      {"DelHandlerById", [&](C& c, H& h) { return c.DelHandlerById(ctx_, h, "i 1", &out); }, "DELETE",
       "/event/eventHandler/i%201", "", ""},
      {"UpdateHandlerById", [&](C& c, H& h) { return c.UpdateHandlerById(ctx_, h, "i 1", D, &out); }, "PATCH",
       "/event/eventHandler/i%201", "", DB},
      {"ReplaceHandlerById", [&](C& c, H& h) { return c.ReplaceHandlerById(ctx_, h, "i 1", D, &out); }, "PUT",
       "/event/eventHandler/i%201", "", DB},
      {"FindModelQuery", [&](C& c, H& h) { return c.FindModelQuery(ctx_, h, Q, &out); }, "GET", "/core/model", QS, ""},
      {"FindModelById", [&](C& c, H& h) { return c.FindModelById(ctx_, h, "i 1", &out); }, "GET", "/core/model/i%201",
       "", ""},
      {"SaveModel", [&](C& c, H& h) { return c.SaveModel(ctx_, h, D, &out); }, "POST", "/core/model", "", DB},
      {"DelModelById", [&](C& c, H& h) { return c.DelModelById(ctx_, h, "i 1", &out); }, "DELETE", "/core/model/i%201",
       "", ""},
      {"UpdateModelById", [&](C& c, H& h) { return c.UpdateModelById(ctx_, h, "i 1", D, &out); }, "PATCH",
       "/core/model/i%201", "", DB},
      {"ReplaceModelById", [&](C& c, H& h) { return c.ReplaceModelById(ctx_, h, "i 1", D, &out); }, "PUT",
       "/core/model/i%201", "", DB},
      {"FindTableQuery", [&](C& c, H& h) { return c.FindTableQuery(ctx_, h, Q, &out); }, "GET", "/ext/table", QS, ""},
      {"FindTableById", [&](C& c, H& h) { return c.FindTableById(ctx_, h, "i 1", &out); }, "GET", "/ext/table/i%201",
       "", ""},
      {"SaveTable", [&](C& c, H& h) { return c.SaveTable(ctx_, h, D, &out); }, "POST", "/ext/table", "", DB},
      {"DelTableById", [&](C& c, H& h) { return c.DelTableById(ctx_, h, "i 1", &out); }, "DELETE", "/ext/table/i%201",
       "", ""},
      {"UpdateTableById", [&](C& c, H& h) { return c.UpdateTableById(ctx_, h, "i 1", D, &out); }, "PATCH",
       "/ext/table/i%201", "", DB},
      {"ReplaceTableById", [&](C& c, H& h) { return c.ReplaceTableById(ctx_, h, "i 1", D, &out); }, "PUT",
       "/ext/table/i%201", "", DB},
      {"FindUserQuery", [&](C& c, H& h) { return c.FindUserQuery(ctx_, h, Q, &out); }, "GET", "/core/user", QS, ""},
      {"FindUserById", [&](C& c, H& h) { return c.FindUserById(ctx_, h, "i 1", &out); }, "GET", "/core/user/i%201", "",
       ""},
      {"SaveUser", [&](C& c, H& h) { return c.SaveUser(ctx_, h, D, &out); }, "POST", "/core/user", "", DB},
      {"DelUserById", [&](C& c, H& h) { return c.DelUserById(ctx_, h, "i 1", &out); }, "DELETE", "/core/user/i%201", "",
       ""},
      {"UpdateUserById", [&](C& c, H& h) { return c.UpdateUserById(ctx_, h, "i 1", D, &out); }, "PATCH",
       "/core/user/i%201", "", DB},
      {"ReplaceUserById", [&](C& c, H& h) { return c.ReplaceUserById(ctx_, h, "i 1", D, &out); }, "PUT",
       "/core/user/i%201", "", DB},
      {"FindGatewayQuery", [&](C& c, H& h) { return c.FindGatewayQuery(ctx_, h, Q, &out); }, "GET", "/gateway/gateway",
       QS, ""},
      {"FindGatewayById", [&](C& c, H& h) { return c.FindGatewayById(ctx_, h, "i 1", &out); }, "GET",
       "/gateway/gateway/i%201", "", ""},
      {"SaveGateway", [&](C& c, H& h) { return c.SaveGateway(ctx_, h, D, &out); }, "POST", "/gateway/gateway", "", DB},
      {"DelGatewayById", [&](C& c, H& h) { return c.DelGatewayById(ctx_, h, "i 1", &out); }, "DELETE",
       "/gateway/gateway/i%201", "", ""},
      {"UpdateGatewayById", [&](C& c, H& h) { return c.UpdateGatewayById(ctx_, h, "i 1", D, &out); }, "PATCH",
       "/gateway/gateway/i%201", "", DB},
      {"ReplaceGatewayById", [&](C& c, H& h) { return c.ReplaceGatewayById(ctx_, h, "i 1", D, &out); }, "PUT",
       "/gateway/gateway/i%201", "", DB},
      {"FindLogQuery", [&](C& c, H& h) { return c.FindLogQuery(ctx_, h, Q, &out); }, "GET", "/core/log", QS, ""},
      {"FindLogById", [&](C& c, H& h) { return c.FindLogById(ctx_, h, "i 1", &out); }, "GET", "/core/log/i%201", "",
       ""},
      {"SaveLog", [&](C& c, H& h) { return c.SaveLog(ctx_, h, D, &out); }, "POST", "/core/log", "", DB},
      {"DelLogById", [&](C& c, H& h) { return c.DelLogById(ctx_, h, "i 1", &out); }, "DELETE", "/core/log/i%201", "",
       ""},
      {"UpdateLogById", [&](C& c, H& h) { return c.UpdateLogById(ctx_, h, "i 1", D, &out); }, "PATCH",
       "/core/log/i%201", "", DB},
      {"ReplaceLogById", [&](C& c, H& h) { return c.ReplaceLogById(ctx_, h, "i 1", D, &out); }, "PUT",
       "/core/log/i%201", "", DB},
      {"FindFlowQuery", [&](C& c, H& h) { return c.FindFlowQuery(ctx_, h, Q, &out); }, "GET", "/flow/flow", QS, ""},
      {"FindFlowById", [&](C& c, H& h) { return c.FindFlowById(ctx_, h, "i 1", &out); }, "GET", "/flow/flow/i%201", "",
       ""},
      {"SaveFlow", [&](C& c, H& h) { return c.SaveFlow(ctx_, h, D, &out); }, "POST", "/flow/flow", "", DB},
      {"DelFlowById", [&](C& c, H& h) { return c.DelFlowById(ctx_, h, "i 1", &out); }, "DELETE", "/flow/flow/i%201", "",
       ""},
      {"UpdateFlowById", [&](C& c, H& h) { return c.UpdateFlowById(ctx_, h, "i 1", D, &out); }, "PATCH",
       "/flow/flow/i%201", "", DB},
      {"ReplaceFlowById", [&](C& c, H& h) { return c.ReplaceFlowById(ctx_, h, "i 1", D, &out); }, "PUT",
       "/flow/flow/i%201", "", DB},
      {"FindSystemVariableQuery", [&](C& c, H& h) { return c.FindSystemVariableQuery(ctx_, h, Q, &out); }, "GET",
       "/core/systemVariable", QS, ""},
      {"FindSystemVariableById", [&](C& c, H& h) { return c.FindSystemVariableById(ctx_, h, "i 1", &out); }, "GET",
       "/core/systemVariable/i%201", "", ""},
      {"SaveSystemVariable", [&](C& c, H& h) { return c.SaveSystemVariable(ctx_, h, D, &out); }, "POST",
       "/core/systemVariable", "", DB},
      {"DelSystemVariableById", [&](C& c, H& h) { return c.DelSystemVariableById(ctx_, h, "i 1", &out); }, "DELETE",
       "/core/systemVariable/i%201", "", ""},
      {"UpdateSystemVariableById", [&](C& c, H& h) { return c.UpdateSystemVariableById(ctx_, h, "i 1", D, &out); },
       "PATCH", "/core/systemVariable/i%201", "", DB},
      {"ReplaceSystemVariableById", [&](C& c, H& h) { return c.ReplaceSystemVariableById(ctx_, h, "i 1", D, &out); },
       "PUT", "/core/systemVariable/i%201", "", DB},
      {"FindNodeQuery", [&](C& c, H& h) { return c.FindNodeQuery(ctx_, h, Q, &out); }, "GET", "/core/node", QS, ""},
      {"SaveNode", [&](C& c, H& h) { return c.SaveNode(ctx_, h, D, &out); }, "POST", "/core/node", "", DB},
      {"DelNodeById", [&](C& c, H& h) { return c.DelNodeById(ctx_, h, "i 1", &out); }, "DELETE", "/core/node/i%201", "",
       ""},
      {"UpdateNodeById", [&](C& c, H& h) { return c.UpdateNodeById(ctx_, h, "i 1", D, &out); }, "PATCH",
       "/core/node/i%201", "", DB},
      {"ReplaceNodeById", [&](C& c, H& h) { return c.ReplaceNodeById(ctx_, h, "i 1", D, &out); }, "PUT",
       "/core/node/i%201", "", DB},
      {"FindNodeById", [&](C& c, H& h) { return c.FindNodeById(ctx_, h, "i 1", &out); }, "GET", "/core/node/_id/i%201",
       "", ""},
      {"FindTagsById", [&](C& c, H& h) { return c.FindTagsById(ctx_, h, "i 1", &out); }, "GET", "/core/node/tag/i%201",
       "", ""},
      {"FindSettingQuery", [&](C& c, H& h) { return c.FindSettingQuery(ctx_, h, Q, &out); }, "GET", "/core/setting", QS,
       ""},
      {"FindSettingById", [&](C& c, H& h) { return c.FindSettingById(ctx_, h, "i 1", &out); }, "GET",
       "/core/setting/i%201", "", ""},
      {"SaveSetting", [&](C& c, H& h) { return c.SaveSetting(ctx_, h, D, &out); }, "POST", "/core/setting", "", DB},
      {"DelSettingById", [&](C& c, H& h) { return c.DelSettingById(ctx_, h, "i 1", &out); }, "DELETE",
       "/core/setting/i%201", "", ""},
      {"UpdateSettingById", [&](C& c, H& h) { return c.UpdateSettingById(ctx_, h, D, &out); }, "PATCH", "/core/setting",
       "", DB},
      {"ReplaceSettingById", [&](C& c, H& h) { return c.ReplaceSettingById(ctx_, h, D, &out); }, "PUT", "/core/setting",
       "", DB},
      {"FindGatewayByType", [&](C& c, H& h) { return c.FindGatewayByType(ctx_, h, "t/1", &out); }, "GET",
       "/gateway/gateway/type/t%2F1", "", ""},
      {"FindDepartmentById", [&](C& c, H& h) { return c.FindDepartmentById(ctx_, h, "i 1", &out); }, "GET",
       "/core/department/i%201", "", ""},
      {"FindFlowTaskQuery", [&](C& c, H& h) { return c.FindFlowTaskQuery(ctx_, h, Q, &out); }, "GET", "/flow/flowTask",
       QS, ""},
      {"SaveFlowTask", [&](C& c, H& h) { return c.SaveFlowTask(ctx_, h, D, &out); }, "POST", "/flow/flowTask", "", DB},
      {"DelFlowTaskById", [&](C& c, H& h) { return c.DelFlowTaskById(ctx_, h, "i 1", &out); }, "DELETE",
       "/flow/flowTask/i%201", "", ""},
      {"UpdateFlowTaskById", [&](C& c, H& h) { return c.UpdateFlowTaskById(ctx_, h, "i 1", D, &out); }, "PATCH",
       "/flow/flowTask/i%201", "", DB},
      {"ReplaceFlowTaskById", [&](C& c, H& h) { return c.ReplaceFlowTaskById(ctx_, h, "i 1", D, &out); }, "PUT",
       "/flow/flowTask/i%201", "", DB},
      {"FindWarnQuery", [&](C& c, H& h) { return c.FindWarnQuery(ctx_, h, true, Q, &out); }, "GET", "/warning/warning",
       "archive=true&" + QS, ""},
      {"FindWarnById", [&](C& c, H& h) { return c.FindWarnById(ctx_, h, "i 1", false, &out); }, "GET",
       "/warning/warning/i%201", "archive=false", ""},
      {"SaveWarn", [&](C& c, H& h) { return c.SaveWarn(ctx_, h, D, true, &out); }, "POST", "/warning/warning",
       "archive=true", DB},
      {"DelWarnById", [&](C& c, H& h) { return c.DelWarnById(ctx_, h, "i 1", true, &out); }, "DELETE",
       "/warning/warning/i%201", "archive=true", ""},
      {"UpdateWarnById", [&](C& c, H& h) { return c.UpdateWarnById(ctx_, h, "i 1", false, D, &out); }, "PATCH",
       "/warning/warning/i%201", "archive=false", DB},
      {"ReplaceWarnById", [&](C& c, H& h) { return c.ReplaceWarnById(ctx_, h, "i 1", true, D, &out); }, "PUT",
       "/warning/warning/i%201", "archive=true", DB},
      {"FindExtQuery", [&](C& c, H& h) { return c.FindExtQuery(ctx_, h, "t1", Q, &out); }, "GET", "/ext/ext/t1", QS,
       ""},
      {"FindExtById", [&](C& c, H& h) { return c.FindExtById(ctx_, h, "t1", "i/1", &out); }, "GET", "/ext/ext/t1/i%2F1",
       "", ""},
      {"SaveExt", [&](C& c, H& h) { return c.SaveExt(ctx_, h, "t1", D, &out); }, "POST", "/ext/ext/t1", "", DB},
      {"SaveManyExt", [&](C& c, H& h) { return c.SaveManyExt(ctx_, h, "t1", D, &out); }, "POST", "/ext/ext/t1/many", "",
       DB},
      {"DelExtById", [&](C& c, H& h) { return c.DelExtById(ctx_, h, "t1", "i 1", &out); }, "DELETE",
       "/ext/ext/t1/i%201", "", ""},
      {"DelExtAll", [&](C& c, H& h) { return c.DelExtAll(ctx_, h, Value("t 1"), &out); }, "DELETE", "/ext/ext/t%201",
       "", ""},
      {"DelExtAll number", [&](C& c, H& h) { return c.DelExtAll(ctx_, h, Value(12), &out); }, "DELETE", "/ext/ext/12",
       "", ""},
      {"UpdateExtById", [&](C& c, H& h) { return c.UpdateExtById(ctx_, h, "t1", "i 1", D, &out); }, "PATCH",
       "/ext/ext/t1/i%201", "", DB},
      {"UpdateManyExt", [&](C& c, H& h) { return c.UpdateManyExt(ctx_, h, "t1", Q, D, &out); }, "PATCH",
       "/ext/ext/many/t1", QS, DB},
      {"DelManyExt", [&](C& c, H& h) { return c.DelManyExt(ctx_, h, "t1", Q, &out); }, "DELETE", "/ext/ext/many/t1", QS,
       ""},
      {"ReplaceExtById", [&](C& c, H& h) { return c.ReplaceExtById(ctx_, h, "t1", "i 1", D, &out); }, "PUT",
       "/ext/ext/t1/i%201", "", DB},
      {"GetLatest", [&](C& c, H& h) { return c.GetLatest(ctx_, h, Q, &out); }, "GET", "/core/data/latest", QS, ""},
      {"PostLatest", [&](C& c, H& h) { return c.PostLatest(ctx_, h, Q, &out); }, "POST", "/core/data/latest", "", QB},
      {"GetQuery", [&](C& c, H& h) { return c.GetQuery(ctx_, h, Q, &out); }, "GET", "/core/data/query", QS, ""},
      {"PostQuery", [&](C& c, H& h) { return c.PostQuery(ctx_, h, Q, &out); }, "POST", "/core/data/query", "", QB},
      {"ChangeCommand", [&](C& c, H& h) { return c.ChangeCommand(ctx_, h, "n 1", D, &out); }, "POST",
       "/driver/driver/n%201/command", "", DB},
      {"BatchCommand", [&](C& c, H& h) { return c.BatchCommand(ctx_, h, D, &out); }, "POST", "/driver/driver/batchRun",
       "", DB},
  };
  auto c = NewClient();
  stub_->SetReply({200, "application/json", R"({"r":1})"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    stub_->Clear();
    out = nullptr;
    Headers h = Project();
    auto st = row.call(*c, h);
    ASSERT_TRUE(st) << st.error().Text();
    auto reqs = stub_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, row.method);
    EXPECT_EQ(reqs[0].path, row.path);
    EXPECT_EQ(reqs[0].query, row.query);
    EXPECT_EQ(reqs[0].body, row.body);
    EXPECT_EQ(reqs[0].headers["Authorization"], "Bearer tok1");
    EXPECT_EQ(reqs[0].headers["x-request-project"], "p1");
    EXPECT_EQ(out, Value({{"r", 1}}));
  }
}

TEST_F(EndpointTest, MembersPassTheRefusedReplyThrough) {
  auto c = NewClient();
  stub_->SetReply({409, "application/json", "{\"reason\":\"dup\"}\n"});
  Headers h = Project();
  auto st = c->SaveWarn(ctx_, h, Value::object(), false, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"({"reason":"dup"})");
}

TEST_F(EndpointTest, SystemVariableQueryCarriesTheQueryOption) {
  auto c = NewClient();
  svc::api::QueryOption q;
  q.Filter = {{"uid", "a b"}};
  q.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
  Headers h = Project();
  ASSERT_TRUE(c->FindSystemVariableQuery(ctx_, h, q, nullptr));
  EXPECT_EQ(
      stub_->Last().query,
      "query=%7B%22filter%22%3A%7B%22uid%22%3A%22a+b%22%7D%2C%22project%22%3A%7B%22type%22%3A1%2C%22uid%22%3A1%2C%22"
      "value%22%3A1%7D%7D");
  // The warning family sends "archive" before "query".
  h = Project();
  ASSERT_TRUE(c->FindWarnQuery(ctx_, h, true, Value::object(), nullptr));
  EXPECT_EQ(stub_->Last().query, "archive=true&query=%7B%7D");
}

TEST_F(EndpointTest, DriverConfig) {
  auto c = NewClient();
  // Status 200 only; the body bytes come back exactly as received.
  std::string bytes("\x00\x01 raw\n", 7);
  stub_->SetReply({200, "application/octet-stream", bytes});
  Headers h = Project();
  h["Content-Type"] = "text/plain";
  auto got = c->DriverConfig(ctx_, h, "d/1", "s 1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, bytes);
  auto r = stub_->Last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/driver/driver/d%2F1/s%201/config");
  // Here the default headers win over the caller's.
  EXPECT_EQ(r.headers["Content-Type"], "application/json");
  EXPECT_EQ(h["Content-Type"], "application/json");
  EXPECT_EQ(r.headers["Request-Type"], "service");
  EXPECT_EQ(r.headers["Authorization"], "Bearer tok1");

  stub_->SetReply({204, "", ""});
  h = Project();
  got = c->DriverConfig(ctx_, h, "d", "s");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "请求状态:204,响应:");
  stub_->SetReply({500, "text/plain", " boom \n"});
  h = Project();
  got = c->DriverConfig(ctx_, h, "d", "s");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "请求状态:500,响应:boom");
  EXPECT_EQ(got.error().Code(), 500);

  h = {{"x-request-project", "nobody"}};
  got = c->DriverConfig(ctx_, h, "d", "s");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "redis: nil");
}

TEST_F(EndpointTest, FindProjectQuery) {
  auto c = NewClient();
  stub_->SetReply({200, "application/json", R"([{"id":"p"}])"});
  Headers h{{"x-request-project", "p1"}, {"X-Trace", "t"}};
  Value out;
  auto r = c->FindProjectQuery(ctx_, h, 2s, Value::object(), &out);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(out, Value::parse(R"([{"id":"p"}])"));
  auto req = stub_->Last();
  EXPECT_EQ(req.path, "/spm/project");
  EXPECT_EQ(req.query, "query=%7B%7D");
  // The base token, whatever project the caller names; no default headers.
  std::map<std::string, std::string> want{
      {"x-request-project", "p1"}, {"X-Trace", "t"}, {"Authorization", "Bearer base"}, {"Host", stub_->host()}};
  EXPECT_EQ(req.headers, want);

  // Failures and the code each carries.
  stub_->SetReply({404, "text/plain", "no such project\n"});
  r = c->FindProjectQuery(ctx_, h, 0s, Value::object(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 404);
  EXPECT_EQ(r.error().Text(), "no such project");

  stub_->SetReply({201, "application/json", "{}"});
  r = c->FindProjectQuery(ctx_, h, 0s, Value::object(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 201);

  stub_->SetReply({200, "application/json", "{"});
  r = c->FindProjectQuery(ctx_, h, 0s, Value::object(), &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 500);

  r = c->FindProjectQuery(ctx_, h, 0s, Value{{"x", std::nan("")}}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 400);

  // Without a stored base token: status 200 and nothing else, nothing sent.
  ASSERT_TRUE(redis_->HDel(ctx_, "authToken", {"baseToken"}).has_value());
  c = NewClient();  // nothing cached
  stub_->Clear();
  out = "untouched";
  r = c->FindProjectQuery(ctx_, h, 0s, Value::object(), &out);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_TRUE(r->Header.empty());
  EXPECT_EQ(r->Body, "");
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(stub_->Requests().empty());
  // An unreadable base token is 400.
  StoreRaw("baseToken", "[");
  c = NewClient();
  r = c->FindProjectQuery(ctx_, h, 0s, Value::object(), &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 400);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("token解析错误: "));
}

TEST_F(EndpointTest, FindFlowTaskById) {
  auto c = NewClient();
  stub_->SetReply({202, "application/json", R"({"t":1})"});
  Headers h = Project();
  Value out;
  auto r = c->FindFlowTaskById(ctx_, h, "f 1", &out);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 202);
  EXPECT_EQ(out, Value({{"t", 1}}));
  EXPECT_EQ(stub_->Last().path, "/flow/flowTask/f%201");
  EXPECT_EQ(stub_->Last().headers["Request-Type"], "service");

  stub_->SetReply({404, "text/plain", " gone\n"});
  h = Project();
  r = c->FindFlowTaskById(ctx_, h, "f", &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 404);
  EXPECT_EQ(r.error().Text(), "gone");

  h = {{"x-request-project", "nobody"}};
  r = c->FindFlowTaskById(ctx_, h, "f", &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 400);
  EXPECT_EQ(r.error().Text(), "redis: nil");

  // A refused connection.
  svc::api::Options opts;
  opts.Host = "127.0.0.1:" + std::to_string(svc::test::FreePort());
  auto down = svc::api::NewClient(redis_, opts);
  h = Project();
  r = down->FindFlowTaskById(ctx_, h, "f", &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 400);
}

TEST_F(EndpointTest, DataSourceProxy) {
  auto c = NewClient();
  stub_->SetReply({399, "application/json", R"({"not":"decoded"})"});
  Headers h = Project();
  auto got = c->DataSourceProxy(ctx_, h, "op/1", Value{{"a", 1}});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->StatusCode, 399);
  EXPECT_EQ(got->Body, R"({"not":"decoded"})");
  EXPECT_EQ(got->HeaderValue("content-type"), "application/json");
  auto r = stub_->Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/ds/p/op%2F1");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.headers["Authorization"], "Bearer tok1");
  EXPECT_EQ(r.headers["Content-Type"], "application/json");

  stub_->SetReply({400, "", ""});
  h = Project();
  got = c->DataSourceProxy(ctx_, h, "op", Value::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "");
  EXPECT_EQ(got.error().Code(), 400);

  h = Project();
  got = c->DataSourceProxy(ctx_, h, "op", Value{{"x", std::nan("")}});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("NaN"));
}

}  // namespace
}  // namespace apitest
