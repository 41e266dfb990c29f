/*
 * Builds one ClientSettings value from the configured options, then lets the environment, read
 * through the given lookup, override it. Order matters in ResolveSettings: the address is settled
 * before the OAuth part, because the token audience falls back to its host. An invalid keep-alive
 * or an incomplete set of credentials ends the resolution with an error instead of settings.
 */
#include "service/zeebe/client_settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "service/base/address.h"
#include "service/zeebe/internal/settings.h"

namespace svc::zeebe {

namespace {

std::optional<std::string> NonEmpty(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The host part of host:port (brackets of an IPv6 literal removed).
std::string HostOf(const std::string& address) {
  // An address that cannot be split is returned whole.
  auto parts = base::SplitAddress(address);
  return parts ? std::string(parts->Host) : address;
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

errors::Result<ClientSettings> ResolveSettings(const Options& options, const EnvLookup& env) {
  ClientSettings s;
  s.Address = options.GatewayAddress;
  s.Plaintext = options.UsePlaintextConnection;
  s.KeepAlive = kDefaultKeepAlive;
  if (options.MaxMessageSize > 0) {
    // Clamped before narrowing, since the option is 64 bits wide: 3000000000 becomes 2147483647
    // instead of wrapping.
    s.MaxMessageSize = static_cast<int>(std::min<int64_t>(options.MaxMessageSize, std::numeric_limits<int>::max()));
  }

  // A non-empty value other than "true", such as "1", turns plaintext off even where the options
  // asked for it.
  if (auto v = NonEmpty(env, "ZEEBE_INSECURE_CONNECTION")) s.Plaintext = (*v == "true");
  if (auto v = NonEmpty(env, "ZEEBE_CA_CERTIFICATE_PATH")) s.CaCertificatePath = *v;

  auto host = NonEmpty(env, "ZEEBE_HOST");
  auto port = NonEmpty(env, "ZEEBE_PORT");
  if (host || port) {
    s.Address = (host ? *host : std::string(kDefaultHost)) + ":" + (port ? *port : std::to_string(kDefaultPort));
  } else if (auto v = NonEmpty(env, "ZEEBE_ADDRESS")) {
    s.Address = *v;
  }
  if (s.Address.empty()) s.Address = std::string(kDefaultHost) + ":" + std::to_string(kDefaultPort);

  if (auto v = NonEmpty(env, "ZEEBE_KEEP_ALIVE")) {
    uint64_t ms = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
    // The end check rejects trailing text: "45s" parses as 45 but stops at the "s". A minus sign
    // fails because the target is unsigned.
    if (ec != std::errc() || end != v->data() + v->size()) {
      return errors::Fail("invalid ZEEBE_KEEP_ALIVE value " + *v +
                          ": expected a non-negative whole number of milliseconds");
    }
    s.KeepAlive = std::chrono::milliseconds(ms);
  }

  auto id = NonEmpty(env, "ZEEBE_CLIENT_ID");
  auto secret = NonEmpty(env, "ZEEBE_CLIENT_SECRET");
  if (id || secret) {
    if (!id || !secret) {
      return errors::Fail(std::string("OAuth credentials incomplete: ") +
                          (id ? "ZEEBE_CLIENT_SECRET" : "ZEEBE_CLIENT_ID") + " is not set");
    }
    auto url = NonEmpty(env, "ZEEBE_AUTHORIZATION_SERVER_URL");
    if (!url) return errors::Fail("OAuth credentials given but ZEEBE_AUTHORIZATION_SERVER_URL is not set");
    OAuthSettings o;
    o.ClientId = *id;
    o.ClientSecret = *secret;
    o.AuthorizationServerUrl = *url;
    auto audience = NonEmpty(env, "ZEEBE_TOKEN_AUDIENCE");
    o.Audience = audience ? *audience : HostOf(s.Address);
    s.OAuth = std::move(o);
  }
  return s;
}

}  // namespace svc::zeebe
