#include "service/mongodb/client.h"

#include <cstdint>
#include <mutex>
#include <string>


namespace svc::mongodb {

namespace {

void InitDriverOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

}  // namespace

void Client::Close() {
  if (pool_ != nullptr) {
    mongoc_client_pool_destroy(pool_);
    pool_ = nullptr;
  }
}

errors::Result<std::pair<std::shared_ptr<Client>, Cleanup>> NewMongoDB(const config::Mongo& cfg) {
  InitDriverOnce();
  bson_error_t err{};
  std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> uri(mongoc_uri_new_with_error(cfg.Addr.c_str(), &err),
                                                                  &mongoc_uri_destroy);
  if (!uri) return errors::Fail(std::string("创建Mongo客户端错误: ") + err.message);

  // A zero leaves the driver's own default in place.
  if (cfg.PoolSize > 0) {
    int32_t size = cfg.PoolSize > INT32_MAX ? INT32_MAX : static_cast<int32_t>(cfg.PoolSize);
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, size);
  }
  if (cfg.HeartbeatInterval > 0) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_HEARTBEATFREQUENCYMS,
                                   static_cast<int32_t>(cfg.HeartbeatInterval) * 1000);
  }
  if (cfg.MaxConnIdleTime > 0) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXIDLETIMEMS,
                                   static_cast<int32_t>(cfg.MaxConnIdleTime) * 1000);
  }

  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &err);
  if (pool == nullptr) return errors::Fail(std::string("创建Mongo客户端错误: ") + err.message);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  auto client = std::make_shared<Client>(pool);
  Cleanup cleanup = [client] { client->Close(); };

  bool ok = false;
  {
    PooledConnection conn = client->Acquire();
    bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
    bson_t reply;
    ok = mongoc_client_command_simple(conn.get(), "admin", ping, nullptr, &reply, &err);
    bson_destroy(ping);
    bson_destroy(&reply);
  }
  if (!ok) {
    cleanup();
    return errors::Fail(std::string("Mongo客户端Ping错误: ") + err.message);
  }
  // Destroying a pool cannot fail, so the clean-up has nothing to report.
  return std::make_pair(client, cleanup);
}

}  // namespace svc::mongodb
