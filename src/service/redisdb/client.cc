#include "service/redisdb/client.h"

#include <cstdint>
#include <string>

#include "service/redisdb/internal/cluster_client.h"
#include "service/redisdb/internal/executor.h"
#include "service/redisdb/internal/mode.h"
#include "service/redisdb/internal/redis_client.h"
#include "service/redisdb/internal/redis_cluster.h"

namespace svc::redisdb {

namespace {

// Decodes one UTF-8 sequence at s[i]; malformed input yields U+FFFD.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int extra = (b >= 0xF0 && b < 0xF8) ? 3 : (b >= 0xE0) ? 2 : (b >= 0xC2 && b < 0xE0) ? 1 : -1;
  if (extra < 0) return 0xFFFD;
  char32_t cp = b & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

// The upper case of cp when it consists of ASCII only; nullptr otherwise.
// Outside ASCII only these code points upper-case to ASCII letters.
const char* AsciiUpper(char32_t cp) {
  static thread_local char one[2] = {0, 0};
  if (cp < 0x80) {
    one[0] = (cp >= 'a' && cp <= 'z') ? static_cast<char>(cp - 'a' + 'A') : static_cast<char>(cp);
    return one;
  }
  switch (cp) {
    case 0x0131:
      return "I";  // dotless i
    case 0x017F:
      return "S";  // long s
    case 0x00DF:
      return "SS";  // sharp s
    case 0xFB00:
      return "FF";
    case 0xFB01:
      return "FI";
    case 0xFB02:
      return "FL";
    case 0xFB03:
      return "FFI";
    case 0xFB04:
      return "FFL";
    case 0xFB05:
      return "ST";  // long s t ligature
    case 0xFB06:
      return "ST";  // s t ligature
    default:
      return nullptr;
  }
}

}  // namespace

bool IsClusterType(std::string_view type) {
  std::string upper;
  for (size_t i = 0; i < type.size();) {
    const char* u = AsciiUpper(NextCodePoint(type, i));
    if (u == nullptr) return false;
    upper += u;
    if (upper.size() > 7) return false;
  }
  return upper == "CLUSTER";
}

errors::Result<std::shared_ptr<Client>> NewRedisDB(const Options& opts) {
  PoolOptions node;
  node.Password = opts.Password;
  node.PoolSize = opts.PoolSize;
  node.DialTimeout = opts.DialTimeout;
  node.ReadTimeout = opts.ReadTimeout;
  node.WriteTimeout = opts.WriteTimeout;

  // The executor closes its connections when it is dropped on a failed ping.
  // The ping is made once: a wrong address or password is named at once.
  auto pinged = [](const std::shared_ptr<Executor>& exec) -> errors::Status {
    if (auto st = exec->Ping(Context::Background()); !st) {
      return errors::Fail(errors::New(fmt::format("Redis客户端Ping错误: {}", st.error().Text())));
    }
    return errors::Ok();
  };
  if (IsClusterType(opts.Type)) {
    auto cluster = std::make_shared<ClusterClient>(ClusterOptions{opts.Addrs, node, opts.RetryTimeout});
    if (auto st = pinged(cluster); !st) return errors::Fail(st.error());
    return std::make_shared<RedisClusterClient>(std::move(cluster));
  }
  if (opts.Addrs.empty()) {
    return errors::Fail(errors::New("Redis客户端Ping错误: redis: no address configured"));
  }
  node.Addr = opts.Addrs.front();
  auto server = std::make_shared<ServerClient>(node, opts.RetryTimeout);
  if (auto st = pinged(server); !st) return errors::Fail(st.error());
  return std::make_shared<RedisClient>(std::move(server));
}

}  // namespace svc::redisdb
