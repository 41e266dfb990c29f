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
    auto r = NewMongoDB({.Addr = server_.uri()});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    client_ = *r;
  }
  Collection Coll(const std::string& name, const std::string& db = "testdb") { return Collection(client_, db, name); }

  Context ctx_ = Context::Background();
  testsupport::MongoTestServer server_;
  std::shared_ptr<Client> client_;
};

}  // namespace svc::mongodb
