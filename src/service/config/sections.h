// Configuration section records shared by the service's modules. Field order
// is the order in which the configuration is printed. These are plain data;
// loading, lenient conversion and printing live in config.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace svc::config {

struct Log {
  int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;        // minutes
  int64_t RotationTime = 0;  // minutes
  int64_t RotationSize = 0;  // bytes
  uint64_t RotationCount = 0;
  bool EnableHook = false;
  std::vector<std::string> HookLevels;
  std::string Hook;
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;

  bool IsGorm() const { return Hook == "gorm"; }
  bool IsMongo() const { return Hook == "mongo"; }
};

struct Mongo {
  std::string Addr;
  std::string DBName;
  uint64_t PoolSize = 0;
  uint16_t HeartbeatInterval = 0;  // seconds
  uint16_t MaxConnIdleTime = 0;    // seconds
};

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  std::optional<int64_t> Timeout;
};

struct Redis {
  std::string Type;
  std::vector<std::string> Addrs;
  std::string Password;
  int64_t PoolSize = 0;
};

struct HTTP {
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
};

struct Root {
  std::string UserName;
};

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
};

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
};

struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
};

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
};

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string DNS() const;  // "tcp://%s:%d"
};

struct RabbitMQ {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  std::string DNS() const;  // "amqp://%s:%s@%s:%d/%s"
};

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
};

// Platform API client settings (defaults are applied by the API client).
struct API {
  std::string Schema;
  std::string Host;
  int64_t Timeout = 0;  // seconds
};

struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
};

// Limits of one script evaluation; 0 takes the default.
struct Script {
  int64_t TimeLimit = 0;    // milliseconds (default 5000)
  int64_t MemoryLimit = 0;  // megabytes of engine heap (default 256)
  std::vector<std::string> ModulePaths;  // folders `require` may load files from (default none)
  bool Trace = true;                     // the two trace lines of every evaluation on standard output
  int64_t OutputLimit = 0;               // kilobytes one evaluation may write (default 64)
  int64_t ConfigLimit = 0;               // megabytes of text a converted configuration may hold (default 16)
};

// Database sections offered to services that keep a SQL store; the
// configuration record of this service has none of them.
struct MySQL {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;
  std::string DSN() const;  // "%s:%s@tcp(%s:%d)/%s?%s"
};

struct Postgres {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
  std::string DSN() const;  // "host=%s port=%d user=%s dbname=%s password=%s sslmode=%s"
};

struct Sqlite3 {
  std::string Path;
  std::string DSN() const { return Path; }
};

}  // namespace svc::config
