// The client's connection settings: the options first, then the engine
// clients' standard environment variables, which win.
//
//   ZEEBE_INSECURE_CONNECTION   non-empty: plaintext exactly when "true"
//   ZEEBE_CA_CERTIFICATE_PATH   CA file that verifies the gateway (TLS only)
//   ZEEBE_HOST / ZEEBE_PORT     the address; the port defaults to 26500 and
//                               the host to 127.0.0.1 when only one is set
//   ZEEBE_ADDRESS               the whole address, when neither of the above
//   ZEEBE_KEEP_ALIVE            keep-alive period, whole milliseconds
//   ZEEBE_CLIENT_ID, ZEEBE_CLIENT_SECRET, ZEEBE_AUTHORIZATION_SERVER_URL,
//   ZEEBE_TOKEN_AUDIENCE        OAuth client credentials (see oauth.h)
//
// An empty variable counts as unset. Resolving reads nothing but the
// environment: no file is opened and nothing is contacted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "service/errors/errors.h"

namespace svc::zeebe {

// What the service's configuration says about the gateway.
struct Options {
  std::string GatewayAddress;  // host:port; empty: the client default
  bool UsePlaintextConnection = false;
  int64_t MaxMessageSize = 0;  // bytes, sent and received; 0 or less: kDefaultMaxMessageSize
};

// Large enough for a full batch of jobs with big variables: a response above
// the receive limit is dropped whole, and its jobs wait for their timeout.
inline constexpr int kDefaultMaxMessageSize = 16 << 20;

struct OAuthSettings {
  std::string ClientId;
  std::string ClientSecret;
  std::string AuthorizationServerUrl;
  std::string Audience;
};

struct ClientSettings {
  std::string Address;  // host:port
  bool Plaintext = false;
  std::string CaCertificatePath;  // empty: the system's roots
  std::chrono::milliseconds KeepAlive{0};
  int MaxMessageSize = kDefaultMaxMessageSize;  // bytes, both directions
  std::optional<OAuthSettings> OAuth;
};

// Returns the value of an environment variable, or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessEnv(const char* name);

errors::Result<ClientSettings> ResolveSettings(const Options& options, const EnvLookup& env = ProcessEnv);

}  // namespace svc::zeebe
