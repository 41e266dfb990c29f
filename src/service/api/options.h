// Settings of the platform API client made by NewClient.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace svc::api {

struct Options {
  std::string Schema;   // empty: "http"
  std::string Host;     // one address for every service; empty: each service's own default
  int64_t Timeout = 0;  // seconds per request; 0: 60; negative: no limit
  // Keep one connection per thread open between requests; false opens a new
  // connection for every request and closes it afterwards.
  bool ReuseConnections = true;
};

inline constexpr std::string_view kDefaultSchema = "http";
inline constexpr int64_t kDefaultTimeout = 60;  // seconds

// opts with "http" for an empty Schema and 60 for a zero Timeout.
inline Options WithDefaults(Options opts) {
  if (opts.Schema.empty()) opts.Schema = kDefaultSchema;
  if (opts.Timeout == 0) opts.Timeout = kDefaultTimeout;
  return opts;
}

}  // namespace svc::api
