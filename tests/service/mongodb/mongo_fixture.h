// A test server and a connected client, one pair per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "service/mongodb/client.h"
#include "service/mongodb/operations.h"
#include "support/child_process.h"

namespace svc::mongodb {

class MongoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Mongo cfg;
    cfg.Addr = server_.uri();
    auto r = NewMongoDB(cfg);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    client_ = r->first;
    cleanup_ = r->second;
  }
  void TearDown() override {
    if (cleanup_) cleanup_();
  }
  Collection Coll(const std::string& name, const std::string& db = "testdb") { return Collection(client_, db, name); }

  Context ctx_ = Context::Background();
  testsupport::MongoTestServer server_;
  std::shared_ptr<Client> client_;
  Cleanup cleanup_;
};

}  // namespace svc::mongodb
