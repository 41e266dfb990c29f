/*
 * Answers the job path's API calls from in-memory records and keeps each request that gets as far
 * as an answer. The HTTP verb methods all end in Exchange, which completes the caller's headers,
 * builds a PlatformRequest, lets Answer choose the reply and appends the request to requests_
 * before it decodes the reply. The plain forms call their Resp twin and pass its response to
 * Judge, which turns a status outside 200 to 204 into an error. ParseRecords builds the tables
 * that the constructor takes over; from then on records_ is const and only requests_ grows.
 */
#include "app/tools/internal/recorded_platform.h"

#include <utility>

#include "service/base/text.h"

namespace app::tools {

namespace {

using svc::errors::Error;
using svc::errors::Fail;

// Used both for the token FindToken hands out and for the Authorization header Exchange writes, so
// the two agree.
constexpr std::string_view kMaskedToken = "****";
constexpr std::string_view kNotFound = "资源不存在";
constexpr std::string_view kDriverAccepted = R"({"code":0,"message":"ok"})";

// Takes digits of either case; -1 marks any other character, so that Unescape can test both digits
// before it computes with them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes percent-escaping; `plusIsBlank` for form-encoded parameters.
std::string Unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there and valid, otherwise the '%' is copied as it is: "5%" and "%zz"
    // come out unchanged. For "%2F" the digits give 2 * 16 + 15 = 47, which is "/".
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // Skips the two digits; the loop's own step moves past the '%'.
      i += 2;
    } else if (plusIsBlank && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The decoded value of parameter `name` in a form-encoded query.
std::string Param(std::string_view rawQuery, std::string_view name) {
  // Each turn cuts one pair off the front, so the first parameter with the name wins. With
  // "a=1&query=%7B%7D" the first turn leaves "query=%7B%7D" and the second returns "{}".
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Without a '=' eq is npos and substr takes the whole pair, so a bare name still matches and
    // gives an empty value.
    if (Unescape(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
  }
  return {};
}

svc::api::Response Reply(int64_t status, std::string body, std::string contentType) {
  svc::api::Response r;
  r.StatusCode = status;
  r.Header.emplace_back("Content-Type", std::move(contentType));
  r.Body = std::move(body);
  return r;
}

svc::api::Response JsonReply(const svc::json::Value& v) {
  // A value that cannot be marshalled is answered as the JSON text null, still with status 200.
  return Reply(200, svc::json::Marshal(v).value_or("null"), "application/json");
}

// The body is plain text because Judge makes it the message of the caller's error.
svc::api::Response NotFound() { return Reply(404, std::string(kNotFound), "text/plain; charset=utf-8"); }

// The plain forms' rule: 200 to 204 succeed, anything else is the trimmed
// body with the status as its code.
svc::api::Status Judge(svc::api::Result<svc::api::Response> r) {
  // An error from Exchange passes through as it is; only a response is judged by its status.
  if (!r) return Fail(r.error());
  if (r->StatusCode < 200 || r->StatusCode > 204) {
    return Fail(Error(std::string(svc::base::TrimSpace(r->Body))).WithCode(static_cast<int>(r->StatusCode)));
  }
  return svc::errors::Ok();
}

svc::errors::Status ReadTable(const svc::json::Value& root, std::string_view key,
                              std::map<std::string, svc::json::Value>& out) {
  const svc::json::Value* table = svc::json::FindMember(root, key);
  // An absent table and an explicit null both leave the map as it was, so look-ups in it end in
  // NotFound.
  if (table == nullptr || table->is_null()) return svc::errors::Ok();
  if (!table->is_object()) return Fail("\"" + std::string(key) + "\" must be an object of records by ID");
  // Only the outer shape is checked: a record may be any JSON value, and Answer hands it back as
  // it stands.
  for (const auto& [id, record] : table->items()) out.emplace(id, record);
  return svc::errors::Ok();
}

}  // namespace

svc::errors::Result<PlatformRecords> ParseRecords(const svc::json::Value& root) {
  if (!root.is_object()) return Fail(std::string("the records must be a JSON object"));
  PlatformRecords records;
  if (const svc::json::Value* vars = svc::json::FindMember(root, "systemVariables"); vars && !vars->is_null()) {
    if (!vars->is_array()) return Fail(std::string("\"systemVariables\" must be a list"));
    for (const auto& v : *vars) {
      // Answer searches each entry for its "uid", hence the object. An entry without a text uid is
      // accepted here but matches no query.
      if (!v.is_object()) return Fail(std::string("each of \"systemVariables\" must be an object"));
      records.SystemVariables.push_back(v);
    }
  }
  // The pointers let ReadTable fill the members in place. std::pair deduces const char* for keys
  // of any length, which gives the list a single element type. The first bad table ends the read,
  // and the partly filled records are dropped.
  for (auto [key, table] : {std::pair{"nodes", &records.Nodes}, std::pair{"users", &records.Users},
                            std::pair{"models", &records.Models}, std::pair{"departments", &records.Departments}}) {
    if (auto st = ReadTable(root, key, *table); !st) return Fail(st.error());
  }
  return records;
}

RecordedPlatform::RecordedPlatform(PlatformRecords records) : records_(std::move(records)) {}

// The project makes no difference: each call returns a new token object with the same masked text.
svc::api::Result<std::shared_ptr<const svc::api::AuthToken>> RecordedPlatform::FindToken(const std::string&) {
  auto token = std::make_shared<svc::api::AuthToken>();
  token->AccessToken = kMaskedToken;
  return std::shared_ptr<const svc::api::AuthToken>(std::move(token));
}

// The qualified call reaches the free function of the same name, not this method, and works from
// the default settings.
svc::api::Url RecordedPlatform::Address(svc::api::Service s, std::string path, const svc::api::Params& params) const {
  return svc::api::Address(svc::api::WithDefaults({}), s, std::move(path), params);
}

svc::api::Response RecordedPlatform::Answer(std::string_view method, const PlatformRequest& req) const {
  // Must come before the method test: a driver command is accepted whatever its method, while any
  // other request that is not a GET gets 404.
  if (req.Driver) return Reply(200, std::string(kDriverAccepted), "application/json");
  if (method != "GET") return NotFound();
  const std::string& path = req.Path;
  if (path == "/core/systemVariable") {
    std::string uid;
    // Expects {"filter":{"uid":"..."}}. A query that is not JSON, or has no text uid there, is no
    // error; uid just stays empty.
    if (auto q = svc::json::Unmarshal(req.Query); q && q->is_object()) {
      const svc::json::Value* filter = svc::json::FindMember(*q, "filter");
      const svc::json::Value* u = filter ? svc::json::FindMember(*filter, "uid") : nullptr;
      if (u && u->is_string()) uid = u->get<std::string>();
    }
    svc::json::Value list = svc::json::Value::array();
    for (const auto& v : records_.SystemVariables) {
      const svc::json::Value* u = svc::json::FindMember(v, "uid");
      // Records that share a uid are all returned, in the order of the RECORDS file.
      if (u && u->is_string() && u->get<std::string>() == uid) list.push_back(v);
    }
    return JsonReply(list);
  }
  // Pairs each path prefix with a pointer to its table, so no table is copied for a look-up.
  const std::pair<std::string_view, const std::map<std::string, svc::json::Value>*> tables[] = {
      {"/core/node/_id/", &records_.Nodes},
      {"/core/user/", &records_.Users},
      {"/core/model/", &records_.Models},
      {"/core/department/", &records_.Departments},
  };
  for (const auto& [prefix, table] : tables) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    // An ID is a single path segment, so "/core/user/u1/roles" is not taken for the user "u1" and
    // ends in the 404 below.
    if (rest.find('/') != std::string_view::npos) continue;
    // The path is still escaped here, and '+' stands for itself in a path: "a%20b" finds the
    // record "a b", "a+b" the record "a+b".
    auto it = table->find(Unescape(rest, false));
    return it == table->end() ? NotFound() : JsonReply(it->second);
  }
  return NotFound();
}

svc::api::Result<svc::api::Response> RecordedPlatform::Exchange(std::string_view method, const svc::api::Url& url,
                                                                svc::api::Headers& headers, const svc::api::Data* data,
                                                                const svc::api::Dest& result) {
  // The real client's order: the project (default "default"), the default
  // headers where the caller set none, then the token.
  headers.emplace("x-request-project", "default");
  headers.emplace("Content-Type", "application/json");
  headers.emplace("Request-Type", "service");
  // Assigned, not emplaced, so that a token the caller already set is replaced and does not reach
  // the kept request.
  headers["Authorization"] = kMaskedToken;

  PlatformRequest req;
  req.Method = method;
  // The slash has to be in place first: the driver test below and the prefixes in Answer all start
  // with one.
  req.Path = url.Path.starts_with('/') ? url.Path : "/" + url.Path;
  req.Query = Param(url.RawQuery, "query");
  req.Headers = headers;
  req.Driver = req.Path.starts_with("/driver/");
  // Raw text is kept as given, other data as its JSON text. If that text cannot be made, the call
  // fails before the request is kept, so Requests() does not show it.
  if (data != nullptr && !data->Empty()) {
    if (data->Raw()) {
      req.Body = std::string(data->RawText());
    } else {
      auto body = data->Json();
      if (!body) return Fail(body.error());
      req.Body = std::move(*body);
    }
  }
  // Answer reads req and the status goes into it, so both steps must come before req is moved into
  // requests_.
  svc::api::Response resp = Answer(method, req);
  req.Status = resp.StatusCode;
  requests_.push_back(std::move(req));
  // Decoding comes after the request is kept, so a reply that does not fit result still leaves its
  // request in the list. An empty result means the caller wants no decoding.
  if (resp.StatusCode >= 200 && resp.StatusCode <= 299 && resp.StatusCode != 204 && !result.Empty()) {
    if (auto st = result.Decode(resp.Body); !st) {
      // The code is the reply's status, so a failed decode can carry 200.
      return Fail(st.error().WithCode(static_cast<int>(resp.StatusCode)));
    }
  }
  return resp;
}

svc::api::Status RecordedPlatform::Get(const svc::Context& ctx, const svc::api::Url& url, svc::api::Headers& headers,
                                       svc::api::Dest result) {
  // Exchange has already decoded into result by the time Judge drops the response and leaves only
  // success or an error.
  return Judge(GetResp(ctx, url, headers, std::move(result)));
}
svc::api::Result<svc::api::Response> RecordedPlatform::GetResp(const svc::Context&, const svc::api::Url& url,
                                                               svc::api::Headers& headers, svc::api::Dest result) {
  // GET and DELETE pass no data, which leaves the kept request's Body absent.
  return Exchange("GET", url, headers, nullptr, result);
}
svc::api::Status RecordedPlatform::Post(const svc::Context& ctx, const svc::api::Url& url, svc::api::Headers& headers,
                                        const svc::api::Data& data, svc::api::Dest result) {
  return Judge(PostResp(ctx, url, headers, data, std::move(result)));
}
svc::api::Result<svc::api::Response> RecordedPlatform::PostResp(const svc::Context&, const svc::api::Url& url,
                                                                svc::api::Headers& headers, const svc::api::Data& data,
                                                                svc::api::Dest result) {
  // Apart from driver commands, Answer gives every POST, PUT, PATCH and DELETE a 404.
  return Exchange("POST", url, headers, &data, result);
}
svc::api::Status RecordedPlatform::Put(const svc::Context& ctx, const svc::api::Url& url, svc::api::Headers& headers,
                                       const svc::api::Data& data, svc::api::Dest result) {
  return Judge(PutResp(ctx, url, headers, data, std::move(result)));
}
svc::api::Result<svc::api::Response> RecordedPlatform::PutResp(const svc::Context&, const svc::api::Url& url,
                                                               svc::api::Headers& headers, const svc::api::Data& data,
                                                               svc::api::Dest result) {
  return Exchange("PUT", url, headers, &data, result);
}
svc::api::Status RecordedPlatform::Patch(const svc::Context& ctx, const svc::api::Url& url, svc::api::Headers& headers,
                                         const svc::api::Data& data, svc::api::Dest result) {
  return Judge(PatchResp(ctx, url, headers, data, std::move(result)));
}
svc::api::Result<svc::api::Response> RecordedPlatform::PatchResp(const svc::Context&, const svc::api::Url& url,
                                                                 svc::api::Headers& headers, const svc::api::Data& data,
                                                                 svc::api::Dest result) {
  return Exchange("PATCH", url, headers, &data, result);
}
svc::api::Status RecordedPlatform::Delete(const svc::Context& ctx, const svc::api::Url& url, svc::api::Headers& headers,
                                          svc::api::Dest result) {
  return Judge(DeleteResp(ctx, url, headers, std::move(result)));
}
svc::api::Result<svc::api::Response> RecordedPlatform::DeleteResp(const svc::Context&, const svc::api::Url& url,
                                                                  svc::api::Headers& headers, svc::api::Dest result) {
  return Exchange("DELETE", url, headers, nullptr, result);
}

// This and the methods below do not go through Exchange, so the caller's headers stay as they
// were.
svc::api::Result<std::string> RecordedPlatform::DriverConfig(const svc::Context&, svc::api::Headers&, std::string_view,
                                                             std::string_view) {
  return Fail(std::string("render: the driver configuration is not available"));
}
svc::api::Result<svc::api::Response> RecordedPlatform::FindProjectQuery(const svc::Context&, svc::api::Headers&,
                                                                        std::chrono::milliseconds,
                                                                        const svc::api::Data&, svc::api::Dest) {
  return Fail(std::string("render: the project query is not available"));
}
svc::api::Result<svc::api::Response> RecordedPlatform::FindFlowTaskById(const svc::Context&, svc::api::Headers&,
                                                                        std::string_view, svc::api::Dest) {
  return Fail(std::string("render: flow tasks are not available"));
}
svc::api::Result<svc::api::Response> RecordedPlatform::DataSourceProxy(const svc::Context&, svc::api::Headers&,
                                                                       std::string_view, const svc::api::Data&) {
  return Fail(std::string("render: the data-source service is not available"));
}

}  // namespace app::tools
