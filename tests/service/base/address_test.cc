#include "service/base/address.h"

#include <gtest/gtest.h>

#include <string>

namespace svc::base {
namespace {

// The rule sets of the callers: the Redis pool (a missing host is the local
// server, port 0 is no server), the management endpoint (a host is required,
// port 0 picks a free one, an IPv6 address needs its brackets), `cmd check`
// of the client addresses (a host and a port to connect to).
constexpr AddressRules kRedis{"127.0.0.1", 1, true};
constexpr AddressRules kManagement{"", 0, false};
constexpr AddressRules kCheck{"", 1, false};

TEST(ParseHostPort, EachCallersRule) {
  struct Case {
    const char* name;
    AddressRules rules;
    std::string_view addr;
    std::string host;  // empty: an error is expected
    int port;
    std::string_view error;
  };
  const Case cases[] = {
      {"redis", kRedis, "10.0.0.1:6379", "10.0.0.1", 6379, ""},
      {"redis", kRedis, ":6379", "127.0.0.1", 6379, ""},
      {"redis", kRedis, "[::1]:7000", "::1", 7000, ""},
      {"redis", kRedis, "::1:7000", "::1", 7000, ""},
      {"redis", kRedis, "localhost", "", 0, "missing port"},
      {"redis", kRedis, "[::1]", "", 0, "missing port"},
      {"redis", kRedis, "h:0", "", 0, "invalid port"},
      {"redis", kRedis, "h:65536", "", 0, "invalid port"},
      {"redis", kRedis, "h:", "", 0, "invalid port"},
      {"redis", kRedis, "h:+1", "", 0, "invalid port"},
      {"redis", kRedis, "h:-1", "", 0, "invalid port"},
      {"redis", kRedis, "h:80x", "", 0, "invalid port"},
      {"redis", kRedis, "[::1:7000", "", 0, "unclosed bracket"},
      {"redis", kRedis, "[::1]7000", "", 0, "text after the bracket"},
      {"management", kManagement, "127.0.0.1:0", "127.0.0.1", 0, ""},
      {"management", kManagement, "0.0.0.0:9100", "0.0.0.0", 9100, ""},
      {"management", kManagement, ":9100", "", 0, "missing host"},
      {"management", kManagement, "[]:9100", "", 0, "missing host"},
      {"management", kManagement, "9100", "", 0, "missing port"},
      {"management", kManagement, "h:99999", "", 0, "invalid port"},
      {"management", kManagement, "[::1]:9100", "::1", 9100, ""},
      {"management", kManagement, "::1:9100", "", 0, "IPv6 address without brackets"},
      {"check", kCheck, "gateway:26500", "gateway", 26500, ""},
      {"check", kCheck, "[::1]:6379", "::1", 6379, ""},
      {"check", kCheck, ":6379", "", 0, "missing host"},
      {"check", kCheck, "gateway:0", "", 0, "invalid port"},
  };
  for (const auto& c : cases) {
    auto got = ParseHostPort(c.addr, c.rules);
    if (c.host.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name << " " << c.addr << " gave " << got->Host << ":" << got->Port;
      EXPECT_EQ(got.error(), c.error) << c.name << " " << c.addr;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << " " << c.addr << ": " << got.error();
      EXPECT_EQ(got->Host, c.host) << c.name << " " << c.addr;
      EXPECT_EQ(got->Port, c.port) << c.name << " " << c.addr;
    }
  }
}

// The engine client's OAuth audience is the host of the gateway address,
// with or without a port.
TEST(SplitAddress, HostForTheAudience) {
  struct Case {
    std::string_view addr, host;
  };
  const Case cases[] = {
      {"gateway.example:26500", "gateway.example"},
      {"gateway.example", "gateway.example"},
      {"[fd00::1]:26500", "fd00::1"},
      {"[fd00::1]", "fd00::1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = SplitAddress(c.addr);
    ASSERT_TRUE(got.has_value()) << c.addr;
    EXPECT_EQ(got->Host, c.host) << c.addr;
  }
}

}  // namespace
}  // namespace svc::base
