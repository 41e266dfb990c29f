// Settings resolution: the options first, then the standard environment
// variables with their precedence.
#include <gtest/gtest.h>

#include <map>

#include "service/zeebe/client_settings.h"

namespace svc::zeebe {
namespace {

using Env = std::map<std::string, std::string>;

// Builds a lookup over a fixed map, so the tests never read or change the process environment. A
// name missing from the map gives nullopt, while a name mapped to "" gives an empty string; the
// row on empty variables depends on that difference reaching ResolveSettings.
EnvLookup From(const Env& env) {
  // The map is captured by value because callers pass temporaries such as From({}); a reference
  // would dangle once the lookup outlived that expression.
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// One row: the options and environment that go in, then the settings expected out.
struct Case {
  const char* name;
  Options options;
  Env env;
  std::string address;
  bool plaintext;
  int64_t keepAliveMs;
};

TEST(ResolveSettings, PrecedenceAndDefaults) {
  const Case cases[] = {
      {"section only", {"gw:1", true, 0}, {}, "gw:1", true, 45000},
      {"empty section gets the client default", {"", false, 0}, {}, "127.0.0.1:26500", false, 45000},
      {"ZEEBE_ADDRESS wins over the section",
       {"gw:1", true, 0},
       {{"ZEEBE_ADDRESS", "other:2"}},
       "other:2",
       true,
       45000},
      {"host and port win over ZEEBE_ADDRESS",
       {"gw:1", true, 0},
       {{"ZEEBE_ADDRESS", "other:2"}, {"ZEEBE_HOST", "h"}, {"ZEEBE_PORT", "3"}},
       "h:3",
       true,
       45000},
      {"host alone takes the default port", {"gw:1", true, 0}, {{"ZEEBE_HOST", "h"}}, "h:26500", true, 45000},
      {"port alone takes the default host", {"gw:1", true, 0}, {{"ZEEBE_PORT", "7"}}, "127.0.0.1:7", true, 45000},
      {"empty variables count as unset",
       {"gw:1", true, 0},
       {{"ZEEBE_ADDRESS", ""}, {"ZEEBE_INSECURE_CONNECTION", ""}},
       "gw:1",
       true,
       45000},
      {"insecure true", {"gw:1", false, 0}, {{"ZEEBE_INSECURE_CONNECTION", "true"}}, "gw:1", true, 45000},
      {"insecure anything else means TLS",
       {"gw:1", true, 0},
       {{"ZEEBE_INSECURE_CONNECTION", "TRUE"}},
       "gw:1",
       false,
       45000},
      {"keep-alive in milliseconds", {"gw:1", true, 0}, {{"ZEEBE_KEEP_ALIVE", "60000"}}, "gw:1", true, 60000},
      {"keep-alive zero is a whole number", {"gw:1", true, 0}, {{"ZEEBE_KEEP_ALIVE", "0"}}, "gw:1", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ResolveSettings(c.options, From(c.env));
    // The assertion ends the whole test, skipping later rows, because the lines below dereference
    // the result.
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ(s->Address, c.address);
    EXPECT_EQ(s->Plaintext, c.plaintext);
    EXPECT_EQ(s->KeepAlive.count(), c.keepAliveMs);
    EXPECT_FALSE(s->OAuth.has_value());
  }
}

TEST(ResolveSettings, MaxMessageSizeDefaultsTo16MiB) {
  // Zero and negative sizes both select 16 << 20, which is 16777216 bytes. 1LL << 40 does not fit
  // the int setting and is capped at INT32_MAX rather than truncated; the LL suffix keeps the
  // shift itself from overflowing.
  const std::pair<int64_t, int> cases[] = {{0, 16 << 20}, {-1, 16 << 20}, {5 << 20, 5 << 20}, {1LL << 40, INT32_MAX}};
  for (const auto& [option, want] : cases) {
    auto s = ResolveSettings({.GatewayAddress = "gw:1", .MaxMessageSize = option}, From({}));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->MaxMessageSize, want) << option;
  }
}

TEST(ResolveSettings, Rejects) {
  // Either credential alone makes the other one required, and both together make the server URL
  // required.
  const std::pair<Env, std::string> cases[] = {
      {{{"ZEEBE_KEEP_ALIVE", "abc"}}, "invalid ZEEBE_KEEP_ALIVE value abc"},
      {{{"ZEEBE_KEEP_ALIVE", "-1"}}, "invalid ZEEBE_KEEP_ALIVE value -1"},
      {{{"ZEEBE_KEEP_ALIVE", "1.5"}}, "invalid ZEEBE_KEEP_ALIVE value 1.5"},
      {{{"ZEEBE_CLIENT_ID", "id"}}, "ZEEBE_CLIENT_SECRET is not set"},
      {{{"ZEEBE_CLIENT_SECRET", "s"}}, "ZEEBE_CLIENT_ID is not set"},
      {{{"ZEEBE_CLIENT_ID", "id"}, {"ZEEBE_CLIENT_SECRET", "s"}}, "ZEEBE_AUTHORIZATION_SERVER_URL is not set"},
  };
  for (const auto& [env, want] : cases) {
    auto s = ResolveSettings({"gw:1", true, 0}, From(env));
    ASSERT_FALSE(s.has_value()) << want;
    EXPECT_NE(s.error().Text().find(want), std::string::npos) << s.error().Text();
    EXPECT_EQ(s.error().Text().find("secret-value"), std::string::npos);
  }
}

TEST(ResolveSettings, OAuthAudienceDefaultsToTheGatewayHost) {
  // The address variable overrides gw:1 before the audience is derived, so engine.example:443
  // yields engine.example, with the port dropped.
  Env env = {{"ZEEBE_CLIENT_ID", "id"},
             {"ZEEBE_CLIENT_SECRET", "secret-value"},
             {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://auth/token"},
             {"ZEEBE_ADDRESS", "engine.example:443"},
             {"ZEEBE_CA_CERTIFICATE_PATH", "/ca.pem"}};
  auto s = ResolveSettings({"gw:1", false, 0}, From(env));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_TRUE(s->OAuth.has_value());
  EXPECT_EQ(s->OAuth->Audience, "engine.example");
  EXPECT_EQ(s->OAuth->ClientSecret, "secret-value");
  EXPECT_EQ(s->CaCertificatePath, "/ca.pem");

  // The earlier lookup holds its own copy of the map, so this change is seen only through the new
  // From(env) below.
  env["ZEEBE_TOKEN_AUDIENCE"] = "api";
  s = ResolveSettings({"gw:1", false, 0}, From(env));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->OAuth->Audience, "api");
}

}  // namespace
}  // namespace svc::zeebe
