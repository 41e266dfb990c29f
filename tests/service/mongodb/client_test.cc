/*
 * Runs NewMongoDB against a test server and against addresses that cannot work. Success is checked
 * by acquiring a connection and reading the options back from the driver's URI; failure by the
 * prefix of the error text, which tells a client that could not be created from one whose ping
 * failed.
 */
#include "service/mongodb/client.h"

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace svc::mongodb {
namespace {

TEST(NewMongoDB, ConnectsAndPingsTheServer) {
  testsupport::MongoTestServer server;
  Options options;
  options.Addr = server.uri();
  options.PoolSize = 4;
  options.HeartbeatInterval = std::chrono::seconds(5);
  options.MaxConnIdleTime = std::chrono::seconds(60);
  auto r = NewMongoDB(options);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto& client = *r;
  {
    // The inner block destroys the connection before r destroys the client it was acquired from.
    PooledConnection conn = client->Acquire();
    ASSERT_NE(conn.get(), nullptr);
    // The options reach the driver in milliseconds.
    const mongoc_uri_t* uri = mongoc_client_get_uri(conn.get());
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS, 0), 5000);
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, 0), 60000);
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 0), 4);
  }
}

TEST(NewMongoDB, ReportsBadAddressAndUnreachableServer) {
  auto r = NewMongoDB({.Addr = "not-a-connection-string"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("创建Mongo客户端错误: ")) << r.error().Text();

  // A port that nobody listens on: the ping fails once server selection gives up.
  r = NewMongoDB({.Addr = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=200"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("Mongo客户端Ping错误: ")) << r.error().Text();
}

}  // namespace
}  // namespace svc::mongodb
