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
  // Megabytes of a reply's body; a reply that grows past it is cut off
  // there and its request fails. 0: 16; negative: no limit.
  int64_t MaxResponseSize = 0;
  // PEM file of the certificate authorities an HTTPS platform is checked
  // against; empty: SSL_CERT_FILE / SSL_CERT_DIR when set, else the
  // system's store.
  std::string CAFile{};
};

inline constexpr std::string_view kDefaultSchema = "http";
inline constexpr int64_t kDefaultTimeout = 60;          // seconds
inline constexpr int64_t kDefaultMaxResponseSize = 16;  // megabytes

// opts with "http" for an empty Schema, 60 for a zero Timeout and 16 for a
// zero MaxResponseSize.
inline Options WithDefaults(Options opts) {
  if (opts.Schema.empty()) opts.Schema = kDefaultSchema;
  if (opts.Timeout == 0) opts.Timeout = kDefaultTimeout;
  if (opts.MaxResponseSize == 0) opts.MaxResponseSize = kDefaultMaxResponseSize;
  return opts;
}

}  // namespace svc::api
