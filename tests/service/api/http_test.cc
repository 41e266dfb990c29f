// The request primitives against an HTTP stub: settings, headers, bodies,
// reply decoding, the status rules, escaping and time limits.
#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "service/api/address.h"
#include "service/api/api_fixture.h"
#include "service/api/internal/client.h"
#include "service/api/query_option.h"

namespace apitest {
namespace {

using svc::api::Headers;
using svc::json::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Fixture for the tests that send requests. It relies on ApiTest for the stub, the context and the
// client factory, and adds one project with a known token.
class HttpTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The token is stored with an expiry 1000 seconds ahead, so it stays valid for a whole test.
    // Requests for p1 must therefore carry "Bearer tok1"; a project without such an entry fails in
    // the token look-up.
    StoreToken("p1", "tok1", UnixNow() + 1000);
  }
  // Returns a new map on each call. The client writes its own headers into the map it is given, so
  // a map used twice would enter the second request with Authorization and the defaults already
  // filled in.
  Headers Project() { return Headers{{"x-request-project", "p1"}}; }
};

TEST(ApiSettings, DefaultsAndAddresses) {
  auto c = svc::api::NewClient(nullptr, svc::api::Options{});
  // Settings and DefaultHeaders are reached through the concrete class. The cast is unchecked and
  // relies on NewClient returning a ClientImpl.
  auto& impl = static_cast<svc::api::ClientImpl&>(*c);
  EXPECT_EQ(impl.Settings().Schema, "http");
  EXPECT_EQ(impl.Settings().Timeout, 60);
  EXPECT_EQ(impl.Settings().Host, "");
  EXPECT_EQ(impl.DefaultHeaders(), (Headers{{"Content-Type", "application/json"}, {"Request-Type", "service"}}));

  // Without Host each service has its own default address on port 9000.
  std::set<std::string> hosts;
  for (const auto& info : svc::api::kServices) {
    auto url = c->Address(info.Service, std::string(info.Segment) + "/x");
    EXPECT_THAT(url.Host, testing::EndsWith(":9000"));
    EXPECT_EQ(url.String(), "http://" + url.Host + "/" + std::string(info.Segment) + "/x");
    hosts.insert(url.Host);
  }
  // The set drops duplicates, so this proves nine distinct addresses, not just nine loop passes. A
  // service added with an address of its own changes the number.
  EXPECT_EQ(hosts.size(), 9u);

  // With Host every service goes there; the scheme and timeout are kept.
  svc::api::Options opts{"https", "one:1", 7};
  auto one = svc::api::NewClient(nullptr, opts);
  EXPECT_EQ(static_cast<svc::api::ClientImpl&>(*one).Settings().Timeout, 7);
  for (const auto& info : svc::api::kServices) {
    EXPECT_EQ(one->Address(info.Service, "a").String(), "https://one:1/a");
  }
  // The leading slash is not doubled: "/ds/p/x" here and "a" above both end up with one slash
  // after the host. Parameters come out sorted by key, so b before a in the call becomes
  // a=...&b=..., with the space written as "+".
  EXPECT_EQ(one->Address(svc::api::Service::DataSource, "/ds/p/x", {{"b", "2 3"}, {"a", "{}"}}).String(),
            "https://one:1/ds/p/x?a=%7B%7D&b=2+3");
}

// Path and query escaping differ and can't be swapped: a space is %20 in a path but "+" in a
// query, and "&" and "=" stay plain in a path but are escaped in a query.
TEST(ApiSettings, Escaping) {
  EXPECT_EQ(svc::api::EscapePathSegment("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  EXPECT_EQ(svc::api::EscapePathSegment("A-z_0.9~$&+:=@"), "A-z_0.9~$&+:=@");
  // Escaping works on bytes: the letter is two bytes in UTF-8, C3 and A9, and each gets its own
  // %XX.
  EXPECT_EQ(svc::api::EscapePathSegment("é"), "%C3%A9");
  EXPECT_EQ(svc::api::EscapeQueryComponent("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  // Values fill the %s places in order and are escaped first, so the slash in "i/d" becomes %2F
  // and can't add a segment.
  EXPECT_EQ(svc::api::FillPath("ext/ext/%s/%s", {"t 1", "i/d"}).value(), "ext/ext/t%201/i%2Fd");
  // Dot segments stay one segment of their own instead of being resolved
  // away by curl; dots inside a longer id are plain characters.
  EXPECT_EQ(svc::api::FillPath("driver/driver/%s/command", {".."}).value(), "driver/driver/%2E%2E/command");
  EXPECT_EQ(svc::api::FillPath("driver/driver/%s/command", {"."}).value(), "driver/driver/%2E/command");
  EXPECT_EQ(svc::api::FillPath("core/node/_id/%s", {"..."}).value(), "core/node/_id/...");
  // An empty id is refused instead of producing a path that ends in a bare slash. The error shows
  // the template with {} in place of each %s.
  auto empty = svc::api::FillPath("ext/ext/%s/%s", {"t", ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty id in the request path ext/ext/{}/{}");
}

TEST_F(HttpTest, CommandSendsExactlyTheListedHeadersAndTheJsonBody) {
  auto c = NewClient();
  Headers h = Project();
  Value data = {{"commandType", "node"}, {"nodeIds", {"n1"}}, {"b", 1.5}};
  // The charset parameter must not stop the reply from being recognised as JSON; out is checked
  // below to show that it was decoded.
  stub_->SetReply({200, "application/json; charset=utf-8", R"({"ok":true})"});
  Value out;
  ASSERT_TRUE(c->ChangeCommand(ctx_, h, "n1", data, &out));
  EXPECT_EQ(out, Value({{"ok", true}}));

  auto r = stub_->Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/driver/driver/n1/command");
  EXPECT_EQ(r.query, "");
  // Object keys are sent in sorted order, so b comes first although commandType was listed first.
  // The comparison is byte for byte.
  EXPECT_EQ(r.body, R"({"b":1.5,"commandType":"node","nodeIds":["n1"]})");
  // The whole map is compared, so one extra header, such as a default added by the HTTP library,
  // fails the test. The keys are compared with their case. Content-Length is taken from the
  // recorded body, here 47 bytes.
  std::map<std::string, std::string> want{{"x-request-project", "p1"},
                                          {"Authorization", "Bearer tok1"},
                                          {"Content-Type", "application/json"},
                                          {"Request-Type", "service"},
                                          {"Accept", "application/json"},
                                          {"Host", stub_->host()},
                                          {"Content-Length", std::to_string(r.body.size())}};
  EXPECT_EQ(r.headers, want);
  // The caller's map comes back filled in (Accept is the request's only).
  EXPECT_EQ(h, (Headers{{"x-request-project", "p1"},
                        {"Authorization", "Bearer tok1"},
                        {"Content-Type", "application/json"},
                        {"Request-Type", "service"}}));
}

TEST_F(HttpTest, CallerHeadersWinExceptAuthorization) {
  auto c = NewClient();
  Headers h = Project();
  h["Content-Type"] = "text/plain";
  // Must be overwritten by the stored token, unlike the other two headers set here.
  h["Authorization"] = "Basic forged";
  h["X-Extra"] = "1";
  ASSERT_TRUE(c->Post(ctx_, c->Address(svc::api::Service::Core, "core/x"), h, std::string("raw text"), nullptr));
  auto r = stub_->Last();
  EXPECT_EQ(r.headers["Content-Type"], "text/plain");
  EXPECT_EQ(r.headers["Authorization"], "Bearer tok1");
  EXPECT_EQ(r.headers["X-Extra"], "1");
  EXPECT_EQ(r.headers.count("Accept"), 0u);
  EXPECT_EQ(r.body, "raw text");

  // A caller's Accept is kept; an empty body sends nothing.
  h = Project();
  h["Accept"] = "text/csv";
  ASSERT_TRUE(c->Put(ctx_, c->Address(svc::api::Service::Core, "core/x"), h, svc::api::Data(), nullptr));
  r = stub_->Last();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.headers["Accept"], "text/csv");
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpTest, StatusAndDecodingRules) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> plainError;  // nullopt: success
    bool decoded;
  };
  // The table fixes these rules: 200 and 201 succeed and decode JSON types, including +json ones;
  // 200 with another type succeeds without decoding; 204 succeeds with nothing to decode; 205, 404
  // and 500 fail with the body as error text, trimmed of surrounding white space.
  const Case cases[] = {
      {"200 json", {200, "application/json", R"({"a":1})"}, std::nullopt, true},
      {"201 problem+json", {201, "application/problem+json", R"([1])"}, std::nullopt, true},
      {"204", {204, "application/json", ""}, std::nullopt, false},
      {"205 padded word", {205, "text/plain", "  refused \n"}, "refused", false},
      {"404 no body", {404, "", ""}, "", false},
      {"200 html", {200, "text/html", "<p>hi</p>"}, std::nullopt, false},
      {"500 json line", {500, "application/json", "{\"error\":\"x\"}\n"}, "{\"error\":\"x\"}", false},
      {"200 bad json",
       {200, "application/json", "not json"},
       "invalid character 'o' in literal null (expecting 'u')",
       false},
  };
  auto c = NewClient();
  auto url = c->Address(svc::api::Service::Core, "core/x");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    stub_->SetReply(tc.reply);
    Headers h = Project();
    // A marker value: if it is still there after the call, nothing was decoded into out.
    Value out = "untouched";
    auto st = c->Get(ctx_, url, h, &out);
    if (tc.plainError) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), *tc.plainError);
      // Holds for the bad JSON case as well, where the error comes from decoding and yet carries
      // the status 200.
      EXPECT_EQ(st.error().Code(), tc.reply.status);
    } else {
      EXPECT_TRUE(st) << st.error().Text();
    }
    if (tc.decoded) {
      // Encoding out again gives the reply body only because the bodies in the table are compact
      // JSON with no spaces.
      EXPECT_EQ(svc::json::Marshal(out).value(), tc.reply.body);
    } else {
      EXPECT_EQ(out, "untouched");
    }

    // The Resp form returns the reply whatever its status; only the decoding
    // can fail it, and then the error carries the reply's status.
    h = Project();
    out = "untouched";
    auto rr = c->GetResp(ctx_, url, h, &out);
    // Matched by the name in the table, so renaming that case must be done in both places. The
    // 205, 404 and 500 cases, errors for Get, take the other branch here.
    if (std::string(tc.name) == "200 bad json") {
      ASSERT_FALSE(rr);
      EXPECT_EQ(rr.error().Text(), *tc.plainError);
      EXPECT_EQ(rr.error().Code(), 200);
    } else {
      ASSERT_TRUE(rr) << rr.error().Text();
      EXPECT_EQ(rr->StatusCode, tc.reply.status);
      // The body is returned as received: the padded word keeps its spaces and newline here, while
      // the error text above has them trimmed.
      EXPECT_EQ(rr->Body, tc.reply.status == 204 ? "" : tc.reply.body);
    }
  }
}

TEST_F(HttpTest, DecodesIntoRecordsAndLists) {
  auto c = NewClient();
  stub_->SetReply({200, "application/json", R"([{"limit":2,"filter":{"a":"b"}}])"});
  std::vector<svc::api::QueryOption> list;
  Headers h = Project();
  // The type of the target decides how the reply is decoded: a vector takes a JSON array, and the
  // single QueryOption below takes an object.
  ASSERT_TRUE(c->GetQuery(ctx_, h, Value::object(), &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Limit, 2);
  EXPECT_EQ(list[0].Filter, Value({{"a", "b"}}));

  stub_->SetReply({200, "application/json", R"({"limit":"x"})"});
  svc::api::QueryOption one;
  h = Project();
  auto st = c->GetQuery(ctx_, h, Value::object(), &one);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("json: cannot unmarshal string"));
}

TEST_F(HttpTest, QueryThatCannotBeEncoded) {
  auto c = NewClient();
  // JSON has no form for NaN, so encoding this value fails.
  Value bad = {{"x", std::nan("")}};
  // GET forms: the encoding error before any token look-up (the project has
  // no token, so a look-up would fail differently) and nothing sent.
  Headers h{{"x-request-project", "nobody"}};
  auto st = c->GetLatest(ctx_, h, bad, nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("NaN"));
  st = c->FindModelQuery(ctx_, h, bad, nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("NaN"));
  // POST forms build the body after the token look-up.
  st = c->PostLatest(ctx_, h, bad, nullptr);
  ASSERT_FALSE(st);
  // This is the look-up's error for a project with no token. Getting it instead of the NaN error
  // shows that the look-up ran first.
  EXPECT_EQ(st.error().Text(), "redis: nil");
  h = Project();
  st = c->PostLatest(ctx_, h, bad, nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("NaN"));
  // None of the four calls above reached the stub.
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(HttpTest, PathValuesStayOneSegment) {
  struct Case {
    std::string id;
    std::string path;
  };
  auto c = NewClient();
  for (const auto& tc :
       {Case{"a b", "/driver/driver/a%20b/command"}, Case{"a/b", "/driver/driver/a%2Fb/command"},
        Case{"a?b#c", "/driver/driver/a%3Fb%23c/command"}, Case{"50%", "/driver/driver/50%25/command"}}) {
    Headers h = Project();
    ASSERT_TRUE(c->ChangeCommand(ctx_, h, tc.id, Value::object(), nullptr));
    // The stub records the target undecoded and splits it at the first "?", so an unescaped "?"
    // would show up as a shorter path and a non-empty query.
    EXPECT_EQ(stub_->Last().path, tc.path);
    EXPECT_EQ(stub_->Last().query, "");
  }
  Headers h = Project();
  ASSERT_TRUE(c->FindModelById(ctx_, h, "x?y=1", nullptr));
  EXPECT_EQ(stub_->Last().path, "/core/model/x%3Fy=1");
  EXPECT_EQ(stub_->Last().query, "");
}

TEST_F(HttpTest, TimeLimits) {
  // The stub holds each reply for 1.5 seconds, longer than both limits tested below, 1 second and
  // 200 ms.
  stub_->SetReply({200, "application/json", "{}", 1500ms});
  // The configured Timeout.
  auto c = NewClient(1);
  Headers h = Project();
  auto st = c->BatchCommand(ctx_, h, Value::object(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("timed out"));
  // The caller's deadline, when it comes first.
  c = NewClient();
  h = Project();
  st = c->BatchCommand(svc::Context::Background().WithTimeout(200ms), h, Value::object(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("timed out"));
  // An expired or cancelled context sends nothing more.
  size_t sent = stub_->Requests().size();
  auto cancelled = svc::Context::Background().WithCancel();
  cancelled.Cancel();
  h = Project();
  st = c->BatchCommand(cancelled, h, Value::object(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("context canceled"));
  EXPECT_EQ(stub_->Requests().size(), sent);
}

TEST_F(HttpTest, NewConnectionPerRequestOption) {
  auto c = NewClient(0, false);
  for (int i = 0; i < 3; ++i) {
    Headers h = Project();
    ASSERT_TRUE(c->ChangeCommand(ctx_, h, "n", Value::object(), nullptr));
  }
  // This counts requests, not connections: it shows that all three calls got through with the
  // option set.
  EXPECT_EQ(stub_->Requests().size(), 3u);
}

TEST_F(HttpTest, NothingOfAThreadsPreviousRequestCarriesOver) {
  // One thread sends every step on its kept handle and connection; each step
  // must reach the stub exactly as it does when it is the first request of a
  // new thread.
  stub_ = std::make_unique<HttpStub>(true);
  auto c = NewClient();
  const auto url = c->Address(svc::api::Service::Core, "core/x");
  using Step = std::function<svc::errors::Status(Headers&)>;
  // The order matters: each step follows one that could leave something behind, such as a body
  // before a GET, or a caller's Accept before the last GET. The first two entries are also used by
  // index at the end.
  const std::vector<std::pair<std::string, Step>> steps = {
      {"POST with a body", [&](Headers& h) { return c->Post(ctx_, url, h, std::string("first body"), nullptr); }},
      {"GET", [&](Headers& h) { return c->Get(ctx_, url, h, nullptr); }},
      {"PUT with a body",
       [&](Headers& h) {
         return c->Put(ctx_, url, h, Value{{"a", 1}}, nullptr);
       }},
      {"DELETE", [&](Headers& h) { return c->Delete(ctx_, url, h, nullptr); }},
      {"PATCH with an empty body", [&](Headers& h) { return c->Patch(ctx_, url, h, svc::api::Data(), nullptr); }},
      {"GET with another header value of the same length",
       [&](Headers& h) {
         h["X-Step"] = "2";
         return c->Get(ctx_, url, h, nullptr);
       }},
      {"GET with an empty header value",
       [&](Headers& h) {
         // An empty value is a case of its own in libcurl, where "Name:" with nothing after it
         // removes a header and "Name;" sends it empty.
         h["X-Step"] = "";
         return c->Get(ctx_, url, h, nullptr);
       }},
      {"POST with a caller's Accept",
       [&](Headers& h) {
         h["Accept"] = "text/plain";
         return c->Post(ctx_, url, h, std::string("last"), nullptr);
       }},
      {"GET", [&](Headers& h) { return c->Get(ctx_, url, h, nullptr); }},
  };
  // Last is the request just sent because the steps run one at a time, also in the threads below.
  auto send = [&](const Step& step) {
    Headers h = Project();
    h["X-Step"] = "1";
    auto st = step(h);
    EXPECT_TRUE(st) << st.error().Text();
    return stub_->Last();
  };
  std::vector<Recorded> alone;
  for (const auto& [name, step] : steps) {
    // Each thread is joined before the next starts, so alone needs no lock and its entries keep
    // the order of steps.
    std::thread([&, step = &step] { alone.push_back(send(*step)); }).join();
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].first);
    Recorded r = send(steps[i].second);
    EXPECT_EQ(r.method, alone[i].method);
    EXPECT_EQ(r.path, alone[i].path);
    EXPECT_EQ(r.headers, alone[i].headers);
    EXPECT_EQ(r.body, alone[i].body);
  }

  // What a GET after a POST looks like at the server, spelt out.
  send(steps[0].second);
  // The comparison above only shows that both runs agree; these checks would also catch a fault
  // present in both.
  Recorded get = send(steps[1].second);
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.headers.count("Content-Length"), 0u);
  EXPECT_EQ(get.headers["X-Step"], "1");
}

TEST(QueryOptionJson, EmptyFieldsAreLeftOut) {
  svc::api::QueryOption q;
  EXPECT_EQ(svc::json::Marshal(svc::api::ToJson(q)).value(), "{}");
  q.Filter = {{"uid", "u1"}};
  q.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
  // A pipeline that is set but empty is left out like one that was never set.
  q.Pipeline = std::vector<Value>{};
  EXPECT_EQ(svc::json::Marshal(svc::api::ToJson(q)).value(),
            R"({"filter":{"uid":"u1"},"project":{"type":1,"uid":1,"value":1}})");
  q = {};
  // Zero and false are written once they are set: for these fields being set decides, not the
  // value.
  q.Limit = 0;
  q.Skip = 5;
  q.Sort = {{"b", -1}, {"a", 1}};
  q.WithCount = false;
  q.WithoutBody = true;
  q.GroupFields = {{"g", 1}};
  q.GroupBy = {{"h", "$x"}};
  q.HasForeignKey = true;
  q.QueryLookupList = {Value{{"from", "t"}}};
  q.SortFirst = false;
  q.Pipeline = std::vector<Value>{Value{{"$match", Value::object()}}};
  // The top-level fields follow a fixed order, not the alphabet, while keys inside a value are
  // sorted: sort was given as b, a and comes out as a, b.
  EXPECT_EQ(svc::json::Marshal(svc::api::ToJson(q)).value(),
            R"({"limit":0,"skip":5,"sort":{"a":1,"b":-1},"withCount":false,"withoutBody":true,)"
            R"("groupFields":{"g":1},"groupBy":{"h":"$x"},"hasForeignKey":true,)"
            R"("queryLookupList":[{"from":"t"}],"sortFirst":false,"pipeline":[{"$match":{}}]})");
}

}  // namespace
}  // namespace apitest
