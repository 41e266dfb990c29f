/*
 * Opens the driver's connection pool and proves it with one ping. NewMongoDB works in a fixed
 * order: driver initialisation, parsing the connection string, overriding its options, creating
 * the pool, pinging.
 */
#include "service/mongodb/client.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

namespace svc::mongodb {

namespace {

void InitDriverOnce() {
  // The driver must be initialised before its other functions are used, and only once, even when
  // several threads open clients together.
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

// The driver takes its intervals as 32-bit milliseconds.
int32_t Milliseconds(std::chrono::seconds s) {
  // Capped instead of wrapped: 3,000,000 s is 3,000,000,000 ms, above the 32-bit limit, and
  // becomes 2,147,483,647.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
  return static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX));
}

}  // namespace

void Client::Close() {
  if (pool_ != nullptr) {
    mongoc_client_pool_destroy(pool_);
    // Marks the pool as gone, so the destructor does not destroy it again after an explicit Close.
    pool_ = nullptr;
  }
}

errors::Result<std::shared_ptr<Client>> NewMongoDB(const Options& options) {
  InitDriverOnce();
  bson_error_t err{};
  std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> uri(
      mongoc_uri_new_with_error(options.Addr.c_str(), &err), &mongoc_uri_destroy);
  if (!uri) return errors::Fail(std::string("创建Mongo客户端错误: ") + err.message);

  // Set after parsing, so a positive option replaces the connection string's value; zero keeps it.
  // All options must be in the URI before the pool is created from it.
  if (options.PoolSize > 0) {
    int32_t size = options.PoolSize > INT32_MAX ? INT32_MAX : static_cast<int32_t>(options.PoolSize);
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, size);
  }
  if (options.HeartbeatInterval.count() > 0) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_HEARTBEATFREQUENCYMS, Milliseconds(options.HeartbeatInterval));
  }
  if (options.MaxConnIdleTime.count() > 0) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXIDLETIMEMS, Milliseconds(options.MaxConnIdleTime));
  }
  if (options.ServerSelectionTimeout.count() > 0) {
    const int64_t ms = std::min<int64_t>(options.ServerSelectionTimeout.count(), INT32_MAX);
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, static_cast<int32_t>(ms));
  }

  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &err);
  if (pool == nullptr) return errors::Fail(std::string("创建Mongo客户端错误: ") + err.message);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  // From here on the client owns the pool: a failed ping below closes it.
  auto client = std::make_shared<Client>(pool);

  bool ok = false;
  {
    // The block returns the connection to the pool before a failed ping releases the client and
    // destroys that pool.
    PooledConnection conn = client->Acquire();
    bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
    bson_t reply;
    ok = mongoc_client_command_simple(conn.get(), "admin", ping, nullptr, &reply, &err);
    bson_destroy(ping);
    // The driver initialises reply on failure too, so it is destroyed on both paths.
    bson_destroy(&reply);
  }
  if (!ok) return errors::Fail(std::string("Mongo客户端Ping错误: ") + err.message);
  return client;
}

}  // namespace svc::mongodb
