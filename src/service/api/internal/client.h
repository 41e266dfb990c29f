// The implementation of the API Client: settings, default headers, the token
// cache and the HTTP exchanges. Built by NewClient; one per process.
//
// Thread safety: the settings and default headers are read-only after
// construction; the token cache and the reads in flight are guarded by mu_,
// which is never held across a Redis read (ReadToken excludes it): a cached
// token is handed out while any number of reads (a hung Redis included) are
// under way, and reads of different projects run in parallel. Callers
// wanting the same project while its read is in flight wait for that read
// and share its outcome instead of sending their own. Cached tokens are
// never changed, a refresh stores a new one, so a token handed out stays
// valid without the lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "service/api/api.h"
#include "service/api/internal/transport.h"
#include "service/base/mutex.h"

namespace svc::api {

class ClientImpl final : public Client {
 public:
  ClientImpl(std::shared_ptr<redisdb::Client> cli, const Options& opts);

  // The settings with their defaults applied.
  const Options& Settings() const { return opts_; }
  const Headers& DefaultHeaders() const { return headers_; }

  Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) override ABSL_LOCKS_EXCLUDED(mu_);
  Url Address(Service s, std::string path, const Params& params = {}) const override;

  Status Get(const Context& ctx, const Url& url, Headers& headers, Dest result) override;
  Result<Response> GetResp(const Context& ctx, const Url& url, Headers& headers, Dest result) override;
  Status Post(const Context& ctx, const Url& url, Headers& headers, const Data& data, Dest result) override;
  Result<Response> PostResp(const Context& ctx, const Url& url, Headers& headers, const Data& data,
                            Dest result) override;
  Status Put(const Context& ctx, const Url& url, Headers& headers, const Data& data, Dest result) override;
  Result<Response> PutResp(const Context& ctx, const Url& url, Headers& headers, const Data& data,
                           Dest result) override;
  Status Patch(const Context& ctx, const Url& url, Headers& headers, const Data& data, Dest result) override;
  Result<Response> PatchResp(const Context& ctx, const Url& url, Headers& headers, const Data& data,
                             Dest result) override;
  Status Delete(const Context& ctx, const Url& url, Headers& headers, Dest result) override;
  Result<Response> DeleteResp(const Context& ctx, const Url& url, Headers& headers, Dest result) override;

  Result<std::string> DriverConfig(const Context& ctx, Headers& headers, std::string_view driverId,
                                   std::string_view serviceId) override;
  Result<Response> FindProjectQuery(const Context& ctx, Headers& headers, std::chrono::milliseconds timeout,
                                    const Data& query, Dest result) override;
  Result<Response> FindFlowTaskById(const Context& ctx, Headers& headers, std::string_view id, Dest result) override;
  Result<Response> DataSourceProxy(const Context& ctx, Headers& headers, std::string_view opName,
                                   const Data& data) override;

 private:
  // The project's token, an empty optional when Redis holds none; the
  // caching rules of FindToken.
  using Lookup = Result<std::optional<std::shared_ptr<const AuthToken>>>;
  Lookup LookUpToken(const std::string& project) ABSL_LOCKS_EXCLUDED(mu_);
  // One Redis read of the project's token, decoded; no cache involved.
  Lookup ReadToken(const std::string& project) const ABSL_LOCKS_EXCLUDED(mu_);

  // Steps shared by the primitives: project, token, headers, body, the
  // exchange and the decoding of a JSON reply. No status is judged.
  Result<Response> Exchange(const Context& ctx, std::string_view method, const Url& url, Headers& headers,
                            const Data* data, const Dest& result);
  // The plain forms' status rule over Exchange.
  static Status Judge(Result<Response> r);

  // Puts "x-request-project" (default "default") into the map and returns
  // the token of that project.
  Result<std::shared_ptr<const AuthToken>> ProjectToken(Headers& headers);
  // Adds the default headers; `replace` makes them win over the caller's.
  void AddDefaults(Headers& headers, bool replace) const;
  HttpRequest NewRequest(const Context& ctx, std::string_view method, const Url& url, const Headers& headers) const;

  const std::shared_ptr<redisdb::Client> cli_;
  const Headers headers_;
  const Options opts_;
  const TrustStore trust_;  // from opts_.CAFile or the environment, read once
  // A Redis read in flight and the callers waiting for it. Done and Outcome
  // are guarded by the client's mu_, which the thread-safety analysis cannot
  // name from here.
  struct Flight {
    base::CondVar Landed;
    bool Done = false;
    Lookup Outcome;  // set when Done
  };

  base::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const AuthToken>> tokens_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ ABSL_GUARDED_BY(mu_);
};

}  // namespace svc::api
