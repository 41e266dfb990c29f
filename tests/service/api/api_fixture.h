// Shared set-up of the API client tests: one real redis-server for the test
// program (the token store), a fresh HTTP stub per test, and helpers to store
// tokens and build clients aimed at the stub.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "service/api/api.h"
#include "service/api/http_stub.h"
#include "service/redisdb/client.h"
#include "support/redis_fixture.h"

namespace apitest {

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = svc::test::RedisServer::Start();
    svc::redisdb::Options opts;
    opts.Addrs = {server_->addr()};
    auto made = svc::redisdb::NewRedisDB(opts);
    if (!made) throw std::runtime_error(made.error().Text());
    redis_ = *made;
  }
  static void TearDownTestSuite() {
    redis_.reset();
    server_.reset();
  }
  void SetUp() override {
    auto del = redis_->Del(svc::Context::Background(), {"authToken"});
    ASSERT_TRUE(del.has_value()) << del.error().Text();
    stub_ = std::make_unique<HttpStub>();
  }

  // Stores `json` as the token of `project`.
  static void StoreRaw(const std::string& project, const std::string& json) {
    auto r = redis_->HSet(svc::Context::Background(), "authToken", {{project, json}});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  static void StoreToken(const std::string& project, const std::string& access, std::optional<int64_t> expiresAt) {
    std::string json = R"({"tokenType":"Bearer","accessToken":")" + access + "\"";
    if (expiresAt) json += ",\"expiresAt\":" + std::to_string(*expiresAt);
    StoreRaw(project, json + "}");
  }

  // A client whose every service is the stub.
  std::shared_ptr<svc::api::Client> NewClient(int64_t timeout = 0, bool reuseConnections = true) const {
    svc::api::Options opts;
    opts.Host = stub_->host();
    opts.Timeout = timeout;
    opts.ReuseConnections = reuseConnections;
    return svc::api::NewClient(redis_, opts);
  }

  static std::unique_ptr<svc::test::RedisServer> server_;
  static std::shared_ptr<svc::redisdb::Client> redis_;
  std::unique_ptr<HttpStub> stub_;
  svc::Context ctx_ = svc::Context::Background();
};

inline std::unique_ptr<svc::test::RedisServer> ApiTest::server_;
inline std::shared_ptr<svc::redisdb::Client> ApiTest::redis_;

}  // namespace apitest
