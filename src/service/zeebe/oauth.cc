/*
 * Obtains access tokens with a libcurl form POST and caches the latest one. Token serves the
 * cached token until its refresh time and otherwise runs Fetch with the lock held, so waiting
 * callers find the new token when they get in. Fetch leaves the cache to Token, handing back the
 * token and, through its pointer, the refresh time. Invalidate makes the next Token call fetch
 * again.
 */
#include "service/zeebe/internal/oauth.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace svc::zeebe {

namespace {

constexpr long kTokenRequestTimeoutMs = 10000;
// Refresh this long before the token expires, so a call never starts with
// a token that runs out on the way.
constexpr std::chrono::seconds kRefreshMargin{30};

// libcurl may deliver a reply in several pieces, hence the append. Returning a count other than
// the one received would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Percent-encodes a form value, so that "a&b" travels as "a%26b" and does not start a new field.
std::string Escape(CURL* curl, const std::string& s) {
  char* e = curl_easy_escape(curl, s.data(), static_cast<int>(s.size()));
  std::string r = e ? e : "";
  curl_free(e);
  return r;
}

}  // namespace

errors::Result<std::string> TokenSource::Token() {
  base::MutexLock lock(&mu_);
  auto now = std::chrono::steady_clock::now();
  if (!token_.empty() && now < refreshAt_) return token_;
  std::chrono::steady_clock::time_point expiry;
  auto t = Fetch(&expiry);
  // Failures are not cached: the next call tries the endpoint again.
  if (!t) return errors::Fail(t.error());
  token_ = *t;
  refreshAt_ = expiry;
  return token_;
}

void TokenSource::Invalidate() {
  base::MutexLock lock(&mu_);
  // Clearing the token is enough, because Token checks for an empty one before it looks at
  // refreshAt_.
  token_.clear();
}

errors::Result<std::string> TokenSource::Fetch(std::chrono::steady_clock::time_point* refreshAt) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return errors::Fail("oauth: cannot create an HTTP handle");
  CURL* c = curl.get();
  std::string body = "grant_type=client_credentials&client_id=" + Escape(c, settings_.ClientId) +
                     "&client_secret=" + Escape(c, settings_.ClientSecret) +
                     "&audience=" + Escape(c, settings_.Audience);
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  // libcurl copies neither the header list nor the POST body, so both must live until the transfer
  // is done.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, settings_.AuthorizationServerUrl.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTokenRequestTimeoutMs);
  // Keeps libcurl from using signals for its timeouts, which matters in a process with many
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");

  CURLcode rc = curl_easy_perform(c);
  // An HTTP error status still counts as CURLE_OK here; it is checked separately below.
  if (rc != CURLE_OK) {
    return errors::Fail(std::string("oauth: token request failed: ") + curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // With exceptions turned off, a reply that is not JSON gives a discarded value, which fails the
  // is_object checks below.
  nlohmann::json doc = nlohmann::json::parse(reply, nullptr, false);
  if (status != 200) {
    std::string detail;
    if (doc.is_object() && doc.contains("error") && doc["error"].is_string())
      detail = ": " + doc["error"].get<std::string>();
    return errors::Fail("oauth: token request answered with HTTP status " + std::to_string(status) + detail);
  }
  if (!doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string() ||
      doc["access_token"].get<std::string>().empty()) {
    return errors::Fail("oauth: token reply has no access_token");
  }
  // Without a numeric expires_in the token stays cached until Invalidate.
  auto now = std::chrono::steady_clock::now();
  *refreshAt = std::chrono::steady_clock::time_point::max();
  if (doc.contains("expires_in") && doc["expires_in"].is_number()) {
    auto lifetime = std::chrono::seconds(static_cast<int64_t>(doc["expires_in"].get<double>()));
    // Half the lifetime caps the margin, so a short-lived token is still cached for a while: 3600
    // s refreshes after 3570 s, 40 s after 20 s.
    auto margin = std::min<std::chrono::seconds>(kRefreshMargin, lifetime / 2);
    *refreshAt = now + lifetime - margin;
  }
  return doc["access_token"].get<std::string>();
}

}  // namespace svc::zeebe
