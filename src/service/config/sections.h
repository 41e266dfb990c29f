// Configuration section records shared by the service's modules. These are
// plain data; beside each one, its field table (fields.h) names the fields
// for decoding and printing, in declaration order, which is the order of the
// print-out. Loading, lenient conversion and printing live in config.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "service/config/fields.h"
#include "service/errors/errors.h"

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
constexpr auto FieldsOf(std::type_identity<Log>) {
  return std::tuple{Def("Level", &Log::Level),
                    Def("Format", &Log::Format),
                    Def("Output", &Log::Output),
                    Def("OutputFile", &Log::OutputFile),
                    Def("MaxAge", &Log::MaxAge),
                    Def("RotationTime", &Log::RotationTime),
                    Def("RotationSize", &Log::RotationSize),
                    Def("RotationCount", &Log::RotationCount),
                    Def("EnableHook", &Log::EnableHook),
                    Def("HookLevels", &Log::HookLevels),
                    Def("Hook", &Log::Hook),
                    Def("HookMaxThread", &Log::HookMaxThread),
                    Def("HookMaxBuffer", &Log::HookMaxBuffer)};
}

struct Mongo {
  std::string Addr;
  std::string DBName;
  uint64_t PoolSize = 0;
  uint16_t HeartbeatInterval = 0;  // seconds
  uint16_t MaxConnIdleTime = 0;    // seconds
};
constexpr auto FieldsOf(std::type_identity<Mongo>) {
  return std::tuple{Def("Addr", &Mongo::Addr, Shown::kAddr), Def("DBName", &Mongo::DBName),
                    Def("PoolSize", &Mongo::PoolSize), Def("HeartbeatInterval", &Mongo::HeartbeatInterval),
                    Def("MaxConnIdleTime", &Mongo::MaxConnIdleTime)};
}

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  std::optional<int64_t> Timeout;
};
constexpr auto FieldsOf(std::type_identity<Influx>) {
  return std::tuple{Def("Protocol", &Influx::Protocol), Def("Addr", &Influx::Addr), Def("Username", &Influx::Username),
                    Def("Password", &Influx::Password, Shown::kSecret), Def("Timeout", &Influx::Timeout)};
}

struct Redis {
  std::string Type;
  std::vector<std::string> Addrs;
  std::string Password;
  int64_t PoolSize = 0;
  // Milliseconds one command may go on being repeated after a passing
  // failure (failover, restart); 0 turns repeating off.
  int64_t RetryTimeout = 5000;
};
constexpr auto FieldsOf(std::type_identity<Redis>) {
  return std::tuple{Def("Type", &Redis::Type), Def("Addrs", &Redis::Addrs),
                    Def("Password", &Redis::Password, Shown::kSecret), Def("PoolSize", &Redis::PoolSize),
                    Def("RetryTimeout", &Redis::RetryTimeout)};
}

struct HTTP {
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
};
constexpr auto FieldsOf(std::type_identity<HTTP>) {
  return std::tuple{Def("Host", &HTTP::Host),
                    Def("Port", &HTTP::Port),
                    Def("CertFile", &HTTP::CertFile),
                    Def("KeyFile", &HTTP::KeyFile),
                    Def("ShutdownTimeout", &HTTP::ShutdownTimeout),
                    Def("MaxContentLength", &HTTP::MaxContentLength),
                    Def("MaxLoggerLength", &HTTP::MaxLoggerLength)};
}

struct Root {
  std::string UserName;
};
constexpr auto FieldsOf(std::type_identity<Root>) { return std::tuple{Def("UserName", &Root::UserName)}; }

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
};
constexpr auto FieldsOf(std::type_identity<CORS>) {
  return std::tuple{Def("Enable", &CORS::Enable),
                    Def("AllowOrigins", &CORS::AllowOrigins),
                    Def("AllowMethods", &CORS::AllowMethods),
                    Def("AllowHeaders", &CORS::AllowHeaders),
                    Def("AllowCredentials", &CORS::AllowCredentials),
                    Def("MaxAge", &CORS::MaxAge)};
}

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
};
constexpr auto FieldsOf(std::type_identity<GZIP>) {
  return std::tuple{Def("Enable", &GZIP::Enable), Def("ExcludedExtentions", &GZIP::ExcludedExtentions),
                    Def("ExcludedPaths", &GZIP::ExcludedPaths)};
}

struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
};
constexpr auto FieldsOf(std::type_identity<RateLimiter>) {
  return std::tuple{Def("Enable", &RateLimiter::Enable), Def("Count", &RateLimiter::Count),
                    Def("RedisDB", &RateLimiter::RedisDB)};
}

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
};
constexpr auto FieldsOf(std::type_identity<MQ>) {
  return std::tuple{Def("MQType", &MQ::MQType), Def("TopicPrefix", &MQ::TopicPrefix)};
}

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string DNS() const;  // tcp://Host:Port
};
constexpr auto FieldsOf(std::type_identity<MQTT>) {
  return std::tuple{Def("Host", &MQTT::Host), Def("Port", &MQTT::Port), Def("Username", &MQTT::Username),
                    Def("Password", &MQTT::Password, Shown::kSecret)};
}

struct RabbitMQ {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  std::string DNS() const;  // amqp://Username:Password@Host:Port/VHost
};
constexpr auto FieldsOf(std::type_identity<RabbitMQ>) {
  return std::tuple{Def("Host", &RabbitMQ::Host),         Def("Port", &RabbitMQ::Port),
                    Def("Username", &RabbitMQ::Username), Def("Password", &RabbitMQ::Password, Shown::kSecret),
                    Def("VHost", &RabbitMQ::VHost),       Def("Exchange", &RabbitMQ::Exchange),
                    Def("Queue", &RabbitMQ::Queue)};
}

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
constexpr auto FieldsOf(std::type_identity<JWTAuth>) {
  return std::tuple{Def("Enable", &JWTAuth::Enable),
                    Def("SigningMethod", &JWTAuth::SigningMethod),
                    Def("SigningKey", &JWTAuth::SigningKey, Shown::kSecret),
                    Def("Expired", &JWTAuth::Expired),
                    Def("Store", &JWTAuth::Store),
                    Def("FilePath", &JWTAuth::FilePath),
                    Def("RedisDB", &JWTAuth::RedisDB),
                    Def("RedisPrefix", &JWTAuth::RedisPrefix)};
}

// Platform API client settings (defaults are applied by the API client).
struct API {
  std::string Schema;
  std::string Host;
  int64_t Timeout = 0;          // seconds
  int64_t MaxResponseSize = 0;  // megabytes of one reply's body (0: 16)
  std::string CAFile;           // PEM file of the platform's CA (empty: the system's store)
};
constexpr auto FieldsOf(std::type_identity<API>) {
  return std::tuple{Def("Schema", &API::Schema), Def("Host", &API::Host), Def("Timeout", &API::Timeout),
                    Def("MaxResponseSize", &API::MaxResponseSize), Def("CAFile", &API::CAFile)};
}

struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
  int64_t MaxMessageSize = 0;  // bytes, both directions (0: 16 MiB)
};
constexpr auto FieldsOf(std::type_identity<Zeebe>) {
  return std::tuple{Def("GatewayAddress", &Zeebe::GatewayAddress),
                    Def("UsePlaintextConnection", &Zeebe::UsePlaintextConnection),
                    Def("MaxMessageSize", &Zeebe::MaxMessageSize)};
}

// Limits of one script evaluation; 0 takes the default.
struct Script {
  int64_t TimeLimit = 0;                 // milliseconds (default 5000)
  int64_t MemoryLimit = 0;               // megabytes of engine heap (default 256)
  std::vector<std::string> ModulePaths;  // folders `require` may load files from (default none)
  bool Trace = true;                     // the two trace lines of every evaluation on standard output
  int64_t OutputLimit = 0;               // kilobytes one evaluation may write (default 64)
  int64_t ConfigLimit = 0;               // megabytes of text a converted configuration may hold (default 16)
  // Megabytes all evaluations running at once may hold together (default:
  // the smaller of Worker.Concurrency x MemoryLimit and half the memory
  // limit of the process's cgroup).
  int64_t TotalMemoryLimit = 0;
};
constexpr auto FieldsOf(std::type_identity<Script>) {
  return std::tuple{Def("TimeLimit", &Script::TimeLimit),
                    Def("MemoryLimit", &Script::MemoryLimit),
                    Def("ModulePaths", &Script::ModulePaths),
                    Def("Trace", &Script::Trace),
                    Def("OutputLimit", &Script::OutputLimit),
                    Def("ConfigLimit", &Script::ConfigLimit),
                    Def("TotalMemoryLimit", &Script::TotalMemoryLimit)};
}

// The management endpoint (health probes and metrics). Without Addr no port
// is opened.
struct Management {
  std::string Addr;          // host:port to listen on ("127.0.0.1:9100", "[::1]:9100")
  int64_t PingInterval = 0;  // seconds between the Redis PINGs readiness relies on (default 10)
  // Milliseconds a connection has for each request (headers and body),
  // however slowly its bytes come, and again for taking the reply.
  int64_t HeaderTimeout = 5000;
  int64_t MaxConnections = 64;          // open at once in all
  int64_t MaxConnectionsPerClient = 8;  // open at once from one remote address
  int64_t MaxRequestSize = 65536;       // bytes of one request: line, headers and body
};
constexpr auto FieldsOf(std::type_identity<Management>) {
  return std::tuple{Def("Addr", &Management::Addr),
                    Def("PingInterval", &Management::PingInterval),
                    Def("HeaderTimeout", &Management::HeaderTimeout),
                    Def("MaxConnections", &Management::MaxConnections),
                    Def("MaxConnectionsPerClient", &Management::MaxConnectionsPerClient),
                    Def("MaxRequestSize", &Management::MaxRequestSize)};
}

// The job worker. Durations are milliseconds; the defaults are the settings
// the worker had before they could be configured, so a file without this
// section changes nothing.
struct Worker {
  std::string Name = "default";  // recorded by the engine as the job's worker
  int64_t MaxJobsActive = 32;    // jobs held at once, queued or running
  int64_t Concurrency = 4;       // handler threads
  int64_t Timeout = 300000;      // a job not acknowledged by then is offered again
  int64_t PollInterval = 100;
  double PollThreshold = 0.3;       // activate again once the held jobs fall to this share of MaxJobsActive
  int64_t RequestTimeout = 10000;   // the gateway's long poll
  int64_t ShutdownTimeout = 20000;  // how long a stop keeps starting queued jobs
  bool StreamEnabled = false;
  std::vector<std::string> TenantIds;  // empty: none sent
  int64_t RetryBackoff = 0;            // before the engine offers a failed job again
};
constexpr auto FieldsOf(std::type_identity<Worker>) {
  return std::tuple{Def("Name", &Worker::Name),
                    Def("MaxJobsActive", &Worker::MaxJobsActive),
                    Def("Concurrency", &Worker::Concurrency),
                    Def("Timeout", &Worker::Timeout),
                    Def("PollInterval", &Worker::PollInterval),
                    Def("PollThreshold", &Worker::PollThreshold),
                    Def("RequestTimeout", &Worker::RequestTimeout),
                    Def("ShutdownTimeout", &Worker::ShutdownTimeout),
                    Def("StreamEnabled", &Worker::StreamEnabled),
                    Def("TenantIds", &Worker::TenantIds),
                    Def("RetryBackoff", &Worker::RetryBackoff)};
}

// The command ledger in Redis (app/ledger/ledger.h): off by default, and
// then no Redis call is made for it.
struct Ledger {
  bool Enabled = false;
  std::string KeyPrefix = "syscmd:ledger:";
  int64_t TTL = 86400;                   // seconds an entry is kept; must outlast a job's redeliveries
  std::string OnUnknown = "resend";      // "resend" or "fail": an earlier attempt died while sending
  std::string OnRedisError = "proceed";  // "proceed" or "fail": the ledger cannot be reached in time
  int64_t Timeout = 500;                 // milliseconds of one ledger call
};
constexpr auto FieldsOf(std::type_identity<Ledger>) {
  return std::tuple{Def("Enabled", &Ledger::Enabled),
                    Def("KeyPrefix", &Ledger::KeyPrefix),
                    Def("TTL", &Ledger::TTL),
                    Def("OnUnknown", &Ledger::OnUnknown),
                    Def("OnRedisError", &Ledger::OnRedisError),
                    Def("Timeout", &Ledger::Timeout)};
}

// Database sections offered to services that keep a SQL store; the
// configuration record of this service has none of them.
struct MySQL {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;
  std::string DSN() const;  // User:Password@tcp(Host:Port)/DBName?Parameters
};
constexpr auto FieldsOf(std::type_identity<MySQL>) {
  return std::tuple{Def("Host", &MySQL::Host),     Def("Port", &MySQL::Port),
                    Def("User", &MySQL::User),     Def("Password", &MySQL::Password, Shown::kSecret),
                    Def("DBName", &MySQL::DBName), Def("Parameters", &MySQL::Parameters)};
}

struct Postgres {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
  // host=Host port=Port user=User dbname=DBName password=Password sslmode=SSLMode
  std::string DSN() const;
};
constexpr auto FieldsOf(std::type_identity<Postgres>) {
  return std::tuple{Def("Host", &Postgres::Host),     Def("Port", &Postgres::Port),
                    Def("User", &Postgres::User),     Def("Password", &Postgres::Password, Shown::kSecret),
                    Def("DBName", &Postgres::DBName), Def("SSLMode", &Postgres::SSLMode)};
}

struct Sqlite3 {
  std::string Path;
  std::string DSN() const { return Path; }
};
constexpr auto FieldsOf(std::type_identity<Sqlite3>) { return std::tuple{Def("Path", &Sqlite3::Path)}; }

}  // namespace svc::config
