// Sections as ordered JSON objects for the configuration print-out.
#include "service/config/config.h"

namespace svc::config {

std::string MaskSecret(std::string_view secret) { return secret.empty() ? std::string() : std::string(kMask); }

std::string MaskAddrPassword(std::string_view addr) {
  const auto scheme = addr.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // User information ends at the last "@" before the options; a password
  // with an unescaped "@" is then masked whole rather than shown in part.
  std::size_t end = addr.find('?', start);
  if (end == std::string_view::npos) end = addr.size();
  const auto at = addr.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(addr);
  const auto colon = addr.substr(start, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(addr);
  std::string out(addr.substr(0, start + colon + 1));
  out += kMask;
  out += addr.substr(start + at);
  return out;
}

Tree ListToJson(const std::vector<std::string>& v) {
  if (v.empty()) return Tree(nullptr);
  Tree out = Tree::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

Tree ToJson(const Log& v) {
  Tree o = Tree::object();
  o["Level"] = v.Level;
  o["Format"] = v.Format;
  o["Output"] = v.Output;
  o["OutputFile"] = v.OutputFile;
  o["MaxAge"] = v.MaxAge;
  o["RotationTime"] = v.RotationTime;
  o["RotationSize"] = v.RotationSize;
  o["RotationCount"] = v.RotationCount;
  o["EnableHook"] = v.EnableHook;
  o["HookLevels"] = ListToJson(v.HookLevels);
  o["Hook"] = v.Hook;
  o["HookMaxThread"] = v.HookMaxThread;
  o["HookMaxBuffer"] = v.HookMaxBuffer;
  return o;
}

Tree ToJson(const Mongo& v) {
  Tree o = Tree::object();
  o["Addr"] = MaskAddrPassword(v.Addr);
  o["DBName"] = v.DBName;
  o["PoolSize"] = v.PoolSize;
  o["HeartbeatInterval"] = v.HeartbeatInterval;
  o["MaxConnIdleTime"] = v.MaxConnIdleTime;
  return o;
}

Tree ToJson(const Influx& v) {
  Tree o = Tree::object();
  o["Protocol"] = v.Protocol;
  o["Addr"] = v.Addr;
  o["Username"] = v.Username;
  o["Password"] = MaskSecret(v.Password);
  o["Timeout"] = v.Timeout ? Tree(*v.Timeout) : Tree(nullptr);
  return o;
}

Tree ToJson(const Redis& v) {
  Tree o = Tree::object();
  o["Type"] = v.Type;
  o["Addrs"] = ListToJson(v.Addrs);
  o["Password"] = MaskSecret(v.Password);
  o["PoolSize"] = v.PoolSize;
  return o;
}

Tree ToJson(const HTTP& v) {
  Tree o = Tree::object();
  o["Host"] = v.Host;
  o["Port"] = v.Port;
  o["CertFile"] = v.CertFile;
  o["KeyFile"] = v.KeyFile;
  o["ShutdownTimeout"] = v.ShutdownTimeout;
  o["MaxContentLength"] = v.MaxContentLength;
  o["MaxLoggerLength"] = v.MaxLoggerLength;
  return o;
}

Tree ToJson(const Root& v) {
  Tree o = Tree::object();
  o["UserName"] = v.UserName;
  return o;
}

Tree ToJson(const CORS& v) {
  Tree o = Tree::object();
  o["Enable"] = v.Enable;
  o["AllowOrigins"] = ListToJson(v.AllowOrigins);
  o["AllowMethods"] = ListToJson(v.AllowMethods);
  o["AllowHeaders"] = ListToJson(v.AllowHeaders);
  o["AllowCredentials"] = v.AllowCredentials;
  o["MaxAge"] = v.MaxAge;
  return o;
}

Tree ToJson(const GZIP& v) {
  Tree o = Tree::object();
  o["Enable"] = v.Enable;
  o["ExcludedExtentions"] = ListToJson(v.ExcludedExtentions);
  o["ExcludedPaths"] = ListToJson(v.ExcludedPaths);
  return o;
}

Tree ToJson(const RateLimiter& v) {
  Tree o = Tree::object();
  o["Enable"] = v.Enable;
  o["Count"] = v.Count;
  o["RedisDB"] = v.RedisDB;
  return o;
}

Tree ToJson(const MQ& v) {
  Tree o = Tree::object();
  o["MQType"] = v.MQType;
  o["TopicPrefix"] = v.TopicPrefix;
  return o;
}

Tree ToJson(const MQTT& v) {
  Tree o = Tree::object();
  o["Host"] = v.Host;
  o["Port"] = v.Port;
  o["Username"] = v.Username;
  o["Password"] = MaskSecret(v.Password);
  return o;
}

Tree ToJson(const RabbitMQ& v) {
  Tree o = Tree::object();
  o["Host"] = v.Host;
  o["Port"] = v.Port;
  o["Username"] = v.Username;
  o["Password"] = MaskSecret(v.Password);
  o["VHost"] = v.VHost;
  o["Exchange"] = v.Exchange;
  o["Queue"] = v.Queue;
  return o;
}

Tree ToJson(const JWTAuth& v) {
  Tree o = Tree::object();
  o["Enable"] = v.Enable;
  o["SigningMethod"] = v.SigningMethod;
  o["SigningKey"] = MaskSecret(v.SigningKey);
  o["Expired"] = v.Expired;
  o["Store"] = v.Store;
  o["FilePath"] = v.FilePath;
  o["RedisDB"] = v.RedisDB;
  o["RedisPrefix"] = v.RedisPrefix;
  return o;
}

Tree ToJson(const API& v) {
  Tree o = Tree::object();
  o["Schema"] = v.Schema;
  o["Host"] = v.Host;
  o["Timeout"] = v.Timeout;
  return o;
}

Tree ToJson(const Zeebe& v) {
  Tree o = Tree::object();
  o["GatewayAddress"] = v.GatewayAddress;
  o["UsePlaintextConnection"] = v.UsePlaintextConnection;
  return o;
}

Tree ToJson(const Script& v) {
  Tree o = Tree::object();
  o["TimeLimit"] = v.TimeLimit;
  o["MemoryLimit"] = v.MemoryLimit;
  o["ModulePaths"] = ListToJson(v.ModulePaths);
  o["Trace"] = v.Trace;
  o["OutputLimit"] = v.OutputLimit;
  o["ConfigLimit"] = v.ConfigLimit;
  return o;
}

}  // namespace svc::config
