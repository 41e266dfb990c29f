// The service's configuration record and the process-wide instance C.
//
// MustLoad fills C once, on the main thread, before anything reads it; from
// then on C is read-only and needs no lock. Keys, file search, environment
// overrides and lenient conversion are those of svc::config (see
// service/config/config.h).
#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "service/config/config.h"
#include "service/config/fields.h"
#include "service/config/sections.h"
#include "service/errors/errors.h"

namespace app::config {

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  bool Swagger = false;
  std::string FileServer;
  std::string SVG;
  std::string FlowTypeName;
  svc::config::Log Log;
  svc::config::Mongo Mongo;
  svc::config::Influx Influx;
  svc::config::Redis Redis;
  svc::config::HTTP HTTP;
  svc::config::Root Root;
  svc::config::CORS CORS;
  svc::config::GZIP GZIP;
  svc::config::RateLimiter RateLimiter;
  svc::config::MQ MQ;
  svc::config::MQTT MQTT;
  svc::config::RabbitMQ RabbitMQ;
  svc::config::JWTAuth JWTAuth;
  svc::config::API API;
  svc::config::Zeebe Zeebe;
  svc::config::Script Script;          // limits of script evaluation
  svc::config::Management Management;  // health and metrics endpoint; off without Addr
  svc::config::Worker Worker;          // the job worker's settings
  svc::config::Ledger Ledger;          // the command ledger; off unless Enabled

  // True exactly when RunMode is "debug".
  bool IsDebugMode() const { return RunMode == "debug"; }
};

// The fields as decoded and printed (see service/config/fields.h).
constexpr auto FieldsOf(std::type_identity<Config>) {
  using svc::config::Def;
  return std::tuple{Def("RunMode", &Config::RunMode),
                    Def("PrintConfig", &Config::PrintConfig),
                    Def("Swagger", &Config::Swagger),
                    Def("FileServer", &Config::FileServer),
                    Def("SVG", &Config::SVG),
                    Def("FlowTypeName", &Config::FlowTypeName),
                    Def("Log", &Config::Log),
                    Def("Mongo", &Config::Mongo),
                    Def("Influx", &Config::Influx),
                    Def("Redis", &Config::Redis),
                    Def("HTTP", &Config::HTTP),
                    Def("Root", &Config::Root),
                    Def("CORS", &Config::CORS),
                    Def("GZIP", &Config::GZIP),
                    Def("RateLimiter", &Config::RateLimiter),
                    Def("MQ", &Config::MQ),
                    Def("MQTT", &Config::MQTT),
                    Def("RabbitMQ", &Config::RabbitMQ),
                    Def("JWTAuth", &Config::JWTAuth),
                    Def("API", &Config::API),
                    Def("Zeebe", &Config::Zeebe),
                    Def("Script", &Config::Script),
                    Def("Management", &Config::Management),
                    Def("Worker", &Config::Worker),
                    Def("Ledger", &Config::Ledger)};
}

// The configuration of this process.
extern Config C;

// Loads the configuration at paths into C on the first call in the process;
// later calls return at once. On failure writes the fatal line ("Fatal error
// config file: " or "unable to decode into struct: ", date-time first) to
// standard error and exits with status 1.
void MustLoad(const std::vector<std::string>& paths);

// What MustLoad does, without touching C or ending the process. A failure
// Is svc::config::ErrFile or svc::config::ErrDecode.
svc::errors::Result<Config> Load(const std::vector<std::string>& paths);

// Prints C as indented JSON (credentials masked) plus a line feed to standard
// output when C.PrintConfig is true; on an encoding error prints
// "[CONFIG] JSON marshal error: " and the error instead, without line feed.
void PrintWithJSON();

// The print-out of cfg (without the line feed).
svc::errors::Result<std::string> PrintText(const Config& cfg);

// cfg as an ordered JSON object, fields in declaration order, masked.
svc::config::Tree ToJson(const Config& cfg);

}  // namespace app::config
