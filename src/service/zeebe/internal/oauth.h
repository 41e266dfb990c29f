// Access tokens for the gateway, obtained with the OAuth client-credentials
// grant and cached until shortly before they expire.
//
// The token endpoint is asked over HTTP(S) (TLS 1.2 or later, the system's
// roots) with a form body: grant_type=client_credentials, client_id,
// client_secret, audience. Neither the secret nor a token ever appears in an
// error text. Thread-safe: concurrent callers share one fetch.
#pragma once

#include <chrono>
#include <string>

#include "service/base/mutex.h"
#include "service/errors/errors.h"
#include "service/zeebe/client_settings.h"

namespace svc::zeebe {

class TokenSource {
 public:
  explicit TokenSource(OAuthSettings settings) : settings_(std::move(settings)) {}

  // A valid access token, fetched when none is cached or the cached one is
  // about to expire.
  errors::Result<std::string> Token() ABSL_LOCKS_EXCLUDED(mu_);
  // Forgets the cached token (the gateway rejected it).
  void Invalidate() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  errors::Result<std::string> Fetch(std::chrono::steady_clock::time_point* expiry);

  const OAuthSettings settings_;
  // Held across a fetch, so that concurrent callers share one.
  base::Mutex mu_;
  std::string token_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point refreshAt_ ABSL_GUARDED_BY(mu_){};
};

}  // namespace svc::zeebe
