// Shared set-up of the resolution tests: a real redis-server holding the
// project's service token, an in-process HTTP server standing in for the
// platform's core service (system variables and records), an API client
// aimed at both, and the service's look-ups and a resolver with the default
// options over that client.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/api/api.h"
#include "service/flow/api_lookups.h"
#include "service/flow/template.h"
#include "service/flow/variable.h"
#include "service/json/json.h"
#include "service/redisdb/client.h"
#include "support/redis_fixture.h"

namespace flowtest {

struct Seen {
  std::string path;
  std::string query;    // the decoded "query" parameter
  std::string project;  // "x-request-project"
  std::string authorization;
};

// Answers GET core/systemVariable (the records whose uid equals the query's
// filter.uid, as a list) and GET core/node/_id/{id}, core/user/{id},
// core/model/{id}, core/department/{id} (from the record table; 404 with the
// body "no such record" otherwise). A system variable uid in `failUids` gets
// a 500 with the body "store down".
class CoreServer {
 public:
  CoreServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("CoreServer: cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!server_.is_running()) throw std::runtime_error("CoreServer: server did not start");
  }
  ~CoreServer() {
    server_.stop();
    thread_.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // `path` like "core/node/_id/n1"; `json` the record's JSON text.
  void SetRecord(const std::string& path, const std::string& json) {
    std::lock_guard lock(mu_);
    records_["/" + path] = json;
  }
  void SetSystemVariable(const std::string& uid, const std::string& json) {
    std::lock_guard lock(mu_);
    sysvars_[uid] = json;
  }
  void FailSystemVariable(const std::string& uid) {
    std::lock_guard lock(mu_);
    failUids_.push_back(uid);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Seen s{req.path, req.get_param_value("query"), req.get_header_value("x-request-project"),
           req.get_header_value("Authorization")};
    seen_.push_back(s);
    if (req.path == "/core/systemVariable") {
      auto q = svc::json::Unmarshal(s.query);
      std::string uid = q && q->contains("filter") ? (*q)["filter"].value("uid", "") : "";
      for (const auto& f : failUids_) {
        if (f == uid) {
          res.status = 500;
          res.set_content("store down", "text/plain");
          return;
        }
      }
      auto it = sysvars_.find(uid);
      res.set_content(it == sysvars_.end() ? "[]" : "[" + it->second + "]", "application/json");
      return;
    }
    auto it = records_.find(req.path);
    if (it == records_.end()) {
      res.status = 404;
      res.set_content("no such record", "text/plain");
      return;
    }
    res.set_content(it->second, "application/json");
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> records_;
  std::map<std::string, std::string> sysvars_;
  std::vector<std::string> failUids_;
  std::vector<Seen> seen_;
};

// One redis-server and one core stand-in for the whole test program, with
// the token of project "p1" stored once. Torn down in reverse order when the
// program ends, so no server outlives it.
class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    redisServer = svc::test::RedisServer::Start();
    svc::redisdb::Options opts;
    opts.Addrs = {redisServer->addr()};
    auto made = svc::redisdb::NewRedisDB(opts);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    redis = *made;
    int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                          .count();
    auto st = redis->HSet(
        svc::Context::Background(), "authToken",
        {{"p1", R"({"tokenType":"Bearer","accessToken":"tok-p1","expiresAt":)" + std::to_string(expires) + "}"}});
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    core = std::make_unique<CoreServer>();
    svc::api::Options api;
    api.Host = core->host();
    api.Timeout = 10;
    client = svc::api::NewClient(redis, api);
  }
  void TearDown() override {
    client.reset();
    core.reset();
    redis.reset();
    redisServer.reset();
  }

  std::unique_ptr<svc::test::RedisServer> redisServer;
  std::shared_ptr<svc::redisdb::Client> redis;
  std::unique_ptr<CoreServer> core;
  std::shared_ptr<svc::api::Client> client;
};

inline Peers* const gPeers = static_cast<Peers*>(::testing::AddGlobalTestEnvironment(new Peers));

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gPeers->client) << "test peers did not start";
    core().Clear();
    lookups_.emplace(client());
    resolver_.emplace(svc::flow::Options{}, *lookups_);
  }

  static svc::api::Client& client() { return *gPeers->client; }
  svc::flow::Lookups& lookups() { return *lookups_; }
  const svc::flow::Resolver& resolver() const { return *resolver_; }
  // What the variable look-ups read: the stand-in platform and the system
  // clock.
  svc::flow::VariableSources sources() { return {*lookups_, std::nullopt}; }
  static CoreServer& core() { return *gPeers->core; }

  // The variables text as the flow protocol hands it over: decoded, then
  // written compactly with keys in ascending order.
  static std::string Vars(const std::string& json) {
    auto tree = svc::json::Unmarshal(json);
    if (!tree) throw std::runtime_error("bad variables in test: " + tree.error().Text());
    return svc::json::Marshal(*tree).value();
  }

  svc::Context ctx_ = svc::Context::Background();

 private:
  std::optional<svc::flow::ApiLookups> lookups_;
  std::optional<svc::flow::Resolver> resolver_;
};

}  // namespace flowtest
