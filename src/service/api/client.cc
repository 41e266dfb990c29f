#include "service/api/internal/client.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "service/base/text.h"

namespace svc::api {
namespace {

constexpr std::string_view kProjectHeader = "x-request-project";
constexpr std::string_view kDefaultProject = "default";
constexpr std::string_view kTokenKey = "authToken";
constexpr std::string_view kBaseToken = "baseToken";
// What a request for a project without a stored token fails with: the text
// of the Redis nil reply, which is what callers have always been shown.
constexpr std::string_view kNoToken = "redis: nil";
// The data-source proxy is not bound by the configured Timeout; this keeps a
// stuck data-source service from holding a job thread for ever.
constexpr std::chrono::minutes kProxyLimit{5};

// Replaces any Authorization the caller supplied. Type "Bearer" and token "abc" give "Bearer abc".
void SetAuthorization(Headers& headers, const AuthToken& token) {
  headers["Authorization"] = token.TokenType + " " + token.AccessToken;
}

// The service a URL's path belongs to (its first segment, as the services
// table names them); "other" keeps the metric labels a closed set.
std::string_view ServiceLabel(const Url& url) {
  std::string_view path = url.Path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // "/ds/p/x" yields "ds"; a path with no further slash is taken whole.
  path = path.substr(0, path.find('/'));
  for (const ServiceInfo& s : kServices) {
    if (s.Segment == path) return s.Segment;
  }
  return "other";
}

// Narrower than the range DecodeReply accepts: a JSON reply of status 206 is decoded into the
// destination and still refused here.
bool Success(const Response& resp) { return resp.StatusCode >= 200 && resp.StatusCode <= 204; }

// A reply refused for its status: the trimmed body, the status as the code.
Error Refused(const Response& resp) {
  return Error(std::string(base::TrimSpace(resp.Body))).WithCode(static_cast<int>(resp.StatusCode));
}

// The reply is decoded when its status is 2xx other than 204 and it says it
// is JSON.
Status DecodeReply(const Response& resp, const Dest& result) {
  // Returning Ok here leaves the destination untouched, so an error reply's JSON never reaches it;
  // its body becomes the error text instead.
  if (resp.StatusCode < 200 || resp.StatusCode > 299 || resp.StatusCode == 204) return errors::Ok();
  auto ct = resp.HeaderValue("Content-Type");
  if (!ct || !IsJsonType(*ct)) return errors::Ok();
  return result.Decode(resp.Body);
}

// The body of a request: nothing for empty data, text and bytes unchanged,
// any other value as its JSON encoding.
Result<std::optional<std::string>> EncodeBody(const Data& data) {
  // No value means no body at all, which is distinct from a body that is an empty string.
  if (data.Empty()) return std::optional<std::string>();
  if (data.Raw()) return std::optional<std::string>(std::string(data.RawText()));
  auto text = data.Json();
  if (!text) return errors::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Wall-clock seconds, because they are compared with the expiry stored in the token.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

ClientImpl::ClientImpl(std::shared_ptr<redisdb::Client> cli, const Options& opts)
    : cli_(std::move(cli)),
      headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
      opts_(WithDefaults(opts)),
      trust_(ResolveTrust(opts_.CAFile, [](const char* name) -> const char* { return std::getenv(name); })) {}

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, const Options& opts) {
  return std::make_shared<ClientImpl>(std::move(cli), opts);
}

// Unpacks the three outcomes of LookUpToken: an error, a successful read that found nothing, and a
// token. Only here does "nothing" become an error.
Result<std::shared_ptr<const AuthToken>> ClientImpl::FindToken(const std::string& project) {
  auto token = LookUpToken(project);
  if (!token) return errors::Fail(token.error());
  if (!*token) return errors::Fail(std::string(kNoToken));
  return std::move(**token);
}

ClientImpl::Lookup ClientImpl::LookUpToken(const std::string& project) {
  base::MutexLock lock(&mu_);
  if (auto it = tokens_.find(project); it != tokens_.end()) {
    // Written as now+5 <= expiry so that no stored value can overflow.
    if (UnixNow() + 5 <= it->second->ExpiresAt) return std::optional(it->second);
  }
  if (auto it = flights_.find(project); it != flights_.end()) {
    std::shared_ptr<Flight> flight = it->second;
    while (!flight->Done) flight->Landed.Wait(mu_);
    return flight->Outcome;
  }
  auto flight = std::make_shared<Flight>();
  flights_.emplace(project, flight);
  lock.Unlock();

  Lookup read = ReadToken(project);

  lock.Lock();
  if (read && *read) tokens_[project] = **read;
  flight->Outcome = read;
  flight->Done = true;
  flights_.erase(project);
  lock.Unlock();
  flight->Landed.SignalAll();
  return read;
}

ClientImpl::Lookup ClientImpl::ReadToken(const std::string& project) const {
  // The result is shared by every waiter, so the read runs under the background context: one
  // caller's deadline or cancellation does not fail the others.
  auto stored = cli_->HGet(Context::Background(), std::string(kTokenKey), project);
  if (!stored) return errors::Fail("token查询错误: " + stored.error().Text());
  // A missing field is a success holding an empty optional. FindProjectQuery depends on telling
  // this apart from a failed read.
  if (!*stored) return std::optional<std::shared_ptr<const AuthToken>>();
  auto token = std::make_shared<AuthToken>();
  if (auto st = json::Unmarshal(**stored, *token); !st) return errors::Fail("token解析错误: " + st.error().Text());
  return std::optional<std::shared_ptr<const AuthToken>>(std::move(token));
}

Url ClientImpl::Address(Service s, std::string path, const Params& params) const {
  return api::Address(opts_, s, std::move(path), params);
}

// Without a project header, "default" is written into the caller's map, so it is also sent with
// the request. A header that is present is used as it stands, even when empty.
Result<std::shared_ptr<const AuthToken>> ClientImpl::ProjectToken(Headers& headers) {
  auto it = headers.find(std::string(kProjectHeader));
  if (it == headers.end()) it = headers.emplace(std::string(kProjectHeader), std::string(kDefaultProject)).first;
  return FindToken(it->second);
}

// With `replace` the defaults overwrite the caller's values; without it they only fill in absent
// names.
void ClientImpl::AddDefaults(Headers& headers, bool replace) const {
  for (const auto& [name, value] : headers_) {
    if (replace) {
      headers[name] = value;
    } else {
      headers.emplace(name, value);
    }
  }
}

HttpRequest ClientImpl::NewRequest(const Context& ctx, std::string_view method, const Url& url,
                                   const Headers& headers) const {
  HttpRequest req;
  req.Service = ServiceLabel(url);
  req.Method = method;
  req.Url = url.String();
  req.Headers = &headers;
  req.Timeout = opts_.Timeout > 0 ? std::chrono::milliseconds(opts_.Timeout * 1000) : std::chrono::milliseconds(0);
  req.Ctx = &ctx;
  req.Reuse = opts_.ReuseConnections;
  req.MaxResponseBytes = opts_.MaxResponseSize > 0 ? static_cast<size_t>(opts_.MaxResponseSize) << 20 : 0;
  req.Trust = &trust_;
  // A JSON Content-Type asks for a JSON reply as well.
  if (auto ct = headers.find("Content-Type"); ct != headers.end() && IsJsonType(ct->second)) req.Accept = ct->second;
  return req;
}

// `data` is null for methods without a body. A token or encoding failure returns before anything
// is sent, but by the latter point the caller's headers are already filled in.
Result<Response> ClientImpl::Exchange(const Context& ctx, std::string_view method, const Url& url, Headers& headers,
                                      const Data* data, const Dest& result) {
  auto token = ProjectToken(headers);
  if (!token) return errors::Fail(token.error());
  AddDefaults(headers, false);
  SetAuthorization(headers, **token);

  HttpRequest req = NewRequest(ctx, method, url, headers);
  if (data != nullptr) {
    auto body = EncodeBody(*data);
    if (!body) return errors::Fail(body.error());
    req.Body = std::move(*body);
  }
  auto resp = Send(req);
  if (!resp) return errors::Fail(resp.error());
  if (auto st = DecodeReply(*resp, result); !st) {
    // The code is the reply's own status, so a 200 with malformed JSON gives an error whose code
    // is 200. Callers must test the result, not the code, for success.
    return errors::Fail(st.error().WithCode(static_cast<int>(resp->StatusCode)));
  }
  return resp;
}

Status ClientImpl::Judge(Result<Response> r) {
  if (!r) return errors::Fail(r.error());
  if (!Success(*r)) return errors::Fail(Refused(*r));
  return errors::Ok();
}

// Each plain form is its Resp form followed by Judge, so the reply has already been decoded when
// its status is judged.
Status ClientImpl::Get(const Context& ctx, const Url& url, Headers& headers, Dest result) {
  return Judge(GetResp(ctx, url, headers, std::move(result)));
}
Result<Response> ClientImpl::GetResp(const Context& ctx, const Url& url, Headers& headers, Dest result) {
  return Exchange(ctx, "GET", url, headers, nullptr, result);
}
Status ClientImpl::Post(const Context& ctx, const Url& url, Headers& headers, const Data& data, Dest result) {
  return Judge(PostResp(ctx, url, headers, data, std::move(result)));
}
Result<Response> ClientImpl::PostResp(const Context& ctx, const Url& url, Headers& headers, const Data& data,
                                      Dest result) {
  return Exchange(ctx, "POST", url, headers, &data, result);
}
Status ClientImpl::Put(const Context& ctx, const Url& url, Headers& headers, const Data& data, Dest result) {
  return Judge(PutResp(ctx, url, headers, data, std::move(result)));
}
Result<Response> ClientImpl::PutResp(const Context& ctx, const Url& url, Headers& headers, const Data& data,
                                     Dest result) {
  return Exchange(ctx, "PUT", url, headers, &data, result);
}
Status ClientImpl::Patch(const Context& ctx, const Url& url, Headers& headers, const Data& data, Dest result) {
  return Judge(PatchResp(ctx, url, headers, data, std::move(result)));
}
Result<Response> ClientImpl::PatchResp(const Context& ctx, const Url& url, Headers& headers, const Data& data,
                                       Dest result) {
  return Exchange(ctx, "PATCH", url, headers, &data, result);
}
Status ClientImpl::Delete(const Context& ctx, const Url& url, Headers& headers, Dest result) {
  return Judge(DeleteResp(ctx, url, headers, std::move(result)));
}
Result<Response> ClientImpl::DeleteResp(const Context& ctx, const Url& url, Headers& headers, Dest result) {
  return Exchange(ctx, "DELETE", url, headers, nullptr, result);
}

// Returns the body undecoded, whatever its Content-Type.
Result<std::string> ClientImpl::DriverConfig(const Context& ctx, Headers& headers, std::string_view driverId,
                                             std::string_view serviceId) {
  auto path = FillPath("driver/driver/%s/%s/config", {driverId, serviceId});
  if (!path) return errors::Fail(path.error());
  auto token = ProjectToken(headers);
  if (!token) return errors::Fail(token.error());
  AddDefaults(headers, true);
  SetAuthorization(headers, **token);

  Url url = Address(Service::Driver, std::move(*path));
  HttpRequest req = NewRequest(ctx, "GET", url, headers);
  // The forced JSON Content-Type made NewRequest ask for a JSON reply; clearing Accept drops that,
  // since the configuration may be any bytes.
  req.Accept = {};
  auto resp = Send(req);
  if (!resp) return errors::Fail(resp.error());
  if (resp->StatusCode != 200) {
    return errors::Fail(Error(fmt::format("请求状态:{},响应:{}", resp->StatusCode, base::TrimSpace(resp->Body)))
                            .WithCode(static_cast<int>(resp->StatusCode)));
  }
  return std::move(resp->Body);
}

Result<Response> ClientImpl::FindProjectQuery(const Context& ctx, Headers& headers, std::chrono::milliseconds timeout,
                                              const Data& query, Dest result) {
  auto text = query.Json();
  if (!text) return errors::Fail(text.error().WithCode(400));
  Url url = Address(Service::ProjectManagement, "spm/project", {{"query", *text}});

  // Calls LookUpToken directly, not ProjectToken: the project header is neither read nor added,
  // and a missing base token stays distinguishable from a failure.
  auto token = LookUpToken(std::string(kBaseToken));
  if (!token) return errors::Fail(token.error().WithCode(400));
  if (!*token) {
    Response none;
    none.StatusCode = 200;
    return none;
  }
  // The three dereferences go through the Result, the optional and the shared pointer. The default
  // headers are not added on this path, so Accept is set only if the caller passed a JSON
  // Content-Type.
  SetAuthorization(headers, ***token);

  HttpRequest req = NewRequest(ctx, "GET", url, headers);
  req.Timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(0);
  auto resp = Send(req);
  if (!resp) return errors::Fail(resp.error().WithCode(500));
  // Decoding comes before the status check, so a 201 with broken JSON reports 500, while a 201
  // that decodes reports 201.
  if (auto st = DecodeReply(*resp, result); !st) return errors::Fail(st.error().WithCode(500));
  if (resp->StatusCode != 200) return errors::Fail(Refused(*resp));
  return resp;
}

Result<Response> ClientImpl::FindFlowTaskById(const Context& ctx, Headers& headers, std::string_view id, Dest result) {
  auto path = FillPath("flow/flowTask/%s", {id});
  if (!path) return errors::Fail(path.error().WithCode(400));
  Url url = Address(Service::Flow, std::move(*path));
  auto token = ProjectToken(headers);
  if (!token) return errors::Fail(token.error().WithCode(400));
  AddDefaults(headers, false);
  SetAuthorization(headers, **token);

  auto resp = Send(NewRequest(ctx, "GET", url, headers));
  if (!resp) return errors::Fail(resp.error().WithCode(400));
  // An undecodable reply reports 400 here even when its status was 200, unlike Exchange, which
  // reports the reply's status.
  if (auto st = DecodeReply(*resp, result); !st) return errors::Fail(st.error().WithCode(400));
  if (!Success(*resp)) return errors::Fail(Refused(*resp));
  return resp;
}

Result<Response> ClientImpl::DataSourceProxy(const Context& ctx, Headers& headers, std::string_view opName,
                                             const Data& data) {
  auto path = FillPath("/ds/p/%s", {opName});
  if (!path) return errors::Fail(path.error());
  Url url = Address(Service::DataSource, std::move(*path));
  auto token = ProjectToken(headers);
  if (!token) return errors::Fail(token.error());
  SetAuthorization(headers, **token);
  // May follow SetAuthorization because the default headers contain no Authorization entry.
  AddDefaults(headers, false);

  HttpRequest req = NewRequest(ctx, "POST", url, headers);
  // Overrides the configured timeout that NewRequest has just set.
  req.Timeout = kProxyLimit;
  auto body = EncodeBody(data);
  if (!body) return errors::Fail(body.error());
  req.Body = std::move(*body);
  auto resp = Send(req);
  if (!resp) return errors::Fail(resp.error());
  // A status below 400, redirects included, goes back to the caller as a reply, with its body
  // untouched.
  if (resp->StatusCode >= 400) return errors::Fail(Refused(*resp));
  return resp;
}

}  // namespace svc::api
