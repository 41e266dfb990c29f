// The HTTP layer under the API client: one exchange per call on libcurl.
//
// Each thread keeps one easy handle, so a thread's requests to the same host
// reuse its open connection (unless the request forbids it). The handle
// stays configured between requests: what all requests share is set once,
// and each request sets every option that differs between requests, so none
// of a previous request's settings leak into the next. Nothing is shared
// between threads. Error texts name the method, the URL and curl's
// reason; header values never appear in them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/types.h"
#include "service/context/context.h"

namespace svc::api {

// Where an HTTPS server's certificate is checked against. Empty members
// keep curl's built-in default (the system's store).
struct TrustStore {
  std::string CAFile;  // PEM bundle
  std::string CAPath;  // folder of hashed certificates
};

// API.CAFile when set; else the conventional SSL_CERT_FILE and
// SSL_CERT_DIR of the environment (as other HTTP clients honour them); else
// the system's store. `env` reads a variable (null when unset).
TrustStore ResolveTrust(const std::string& caFile, const char* (*env)(const char*));

struct HttpRequest {
  std::string_view Method;  // "GET", "POST", ...
  std::string Url;
  const api::Headers* Headers = nullptr;
  std::string Accept;                    // sent as "Accept" when the headers hold none
  std::optional<std::string> Body;       // absent: no body
  std::chrono::milliseconds Timeout{0};  // overall limit; zero: none
  const Context* Ctx = nullptr;          // its deadline and cancellation also bound the exchange
  bool Reuse = true;                     // false: a new connection, closed afterwards
  std::string_view Service = "other";    // the platform service it goes to, for the metrics
  size_t MaxResponseBytes = 0;           // of the reply's body; 0: no limit
  const TrustStore* Trust = nullptr;     // null: the system's store
};

// Sends the request and reads the whole reply. Fails on transport problems
// (connection, time limit, cancellation, a header value holding a line
// break, a certificate that cannot be verified) and on a body over
// MaxResponseBytes ("... the reply's body exceeds the limit of N bytes"),
// which is not read further; every status is a reply. Each call is reported to the
// process's observer (service, status or 0 without a reply, duration).
Result<Response> Send(const HttpRequest& req);

}  // namespace svc::api
