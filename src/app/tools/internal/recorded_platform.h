// The platform as `cmd render` sees it: an API client that answers the job
// path's look-ups (system variables, nodes, users, models, departments) from
// a table of records, and keeps the driver command instead of sending it.
//
// Requests get the headers the real client gives them (the project, the
// default headers, an Authorization whose token is shown as "****"), so the
// kept driver request is the one that would go out. A record that the table
// lacks is answered as the platform answers for a record it does not have:
// an empty list for a system-variable query, 404 "资源不存在" for a record by
// ID. The driver accepts every command with 200 {"code":0,"message":"ok"}.
//
// One job at a time: not for use by several threads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "service/api/api.h"
#include "service/json/json.h"

namespace app::tools {

// The records the stand-in answers from, as read from a RECORDS file:
//   {"systemVariables": [{"uid": "...", "type": "...", "value": ...}],
//    "nodes": {"ID": {...}}, "users": {...}, "models": {...},
//    "departments": {...}}
// Every member is optional; the records serve every project.
struct PlatformRecords {
  std::vector<svc::json::Value> SystemVariables;
  std::map<std::string, svc::json::Value> Nodes;
  std::map<std::string, svc::json::Value> Users;
  std::map<std::string, svc::json::Value> Models;
  std::map<std::string, svc::json::Value> Departments;
};

// Reads the records from the tree of a RECORDS file.
svc::errors::Result<PlatformRecords> ParseRecords(const svc::json::Value& root);

// One request that reached the stand-in.
struct PlatformRequest {
  std::string Method;
  std::string Path;   // escaped, with a leading "/"
  std::string Query;  // the decoded "query" parameter, empty when none
  svc::api::Headers Headers;
  std::optional<std::string> Body;
  int64_t Status = 0;   // what the stand-in answered
  bool Driver = false;  // a command for the driver service
};

class RecordedPlatform final : public svc::api::Client {
 public:
  explicit RecordedPlatform(PlatformRecords records);

  // Every request so far, oldest first.
  const std::vector<PlatformRequest>& Requests() const { return requests_; }

  svc::api::Result<std::shared_ptr<const svc::api::AuthToken>> FindToken(const std::string& project) override;
  svc::api::Url Address(svc::api::Service s, std::string path, const svc::api::Params& params = {}) const override;

  svc::api::Status Get(const svc::Context& ctx, const svc::api::Url& url, svc::api::Headers& headers,
                       svc::api::Dest result) override;
  svc::api::Result<svc::api::Response> GetResp(const svc::Context& ctx, const svc::api::Url& url,
                                               svc::api::Headers& headers, svc::api::Dest result) override;
  svc::api::Status Post(const svc::Context& ctx, const svc::api::Url& url, svc::api::Headers& headers,
                        const svc::api::Data& data, svc::api::Dest result) override;
  svc::api::Result<svc::api::Response> PostResp(const svc::Context& ctx, const svc::api::Url& url,
                                                svc::api::Headers& headers, const svc::api::Data& data,
                                                svc::api::Dest result) override;
  svc::api::Status Put(const svc::Context& ctx, const svc::api::Url& url, svc::api::Headers& headers,
                       const svc::api::Data& data, svc::api::Dest result) override;
  svc::api::Result<svc::api::Response> PutResp(const svc::Context& ctx, const svc::api::Url& url,
                                               svc::api::Headers& headers, const svc::api::Data& data,
                                               svc::api::Dest result) override;
  svc::api::Status Patch(const svc::Context& ctx, const svc::api::Url& url, svc::api::Headers& headers,
                         const svc::api::Data& data, svc::api::Dest result) override;
  svc::api::Result<svc::api::Response> PatchResp(const svc::Context& ctx, const svc::api::Url& url,
                                                 svc::api::Headers& headers, const svc::api::Data& data,
                                                 svc::api::Dest result) override;
  svc::api::Status Delete(const svc::Context& ctx, const svc::api::Url& url, svc::api::Headers& headers,
                          svc::api::Dest result) override;
  svc::api::Result<svc::api::Response> DeleteResp(const svc::Context& ctx, const svc::api::Url& url,
                                                  svc::api::Headers& headers, svc::api::Dest result) override;

  // Not on the job path: each fails, naming itself, without a request.
  svc::api::Result<std::string> DriverConfig(const svc::Context& ctx, svc::api::Headers& headers,
                                             std::string_view driverId, std::string_view serviceId) override;
  svc::api::Result<svc::api::Response> FindProjectQuery(const svc::Context& ctx, svc::api::Headers& headers,
                                                        std::chrono::milliseconds timeout, const svc::api::Data& query,
                                                        svc::api::Dest result) override;
  svc::api::Result<svc::api::Response> FindFlowTaskById(const svc::Context& ctx, svc::api::Headers& headers,
                                                        std::string_view id, svc::api::Dest result) override;
  svc::api::Result<svc::api::Response> DataSourceProxy(const svc::Context& ctx, svc::api::Headers& headers,
                                                       std::string_view opName, const svc::api::Data& data) override;

 private:
  // Fills the headers, keeps the request, answers it and decodes a JSON
  // answer into result.
  svc::api::Result<svc::api::Response> Exchange(std::string_view method, const svc::api::Url& url,
                                                svc::api::Headers& headers, const svc::api::Data* data,
                                                const svc::api::Dest& result);
  svc::api::Response Answer(std::string_view method, const PlatformRequest& req) const;

  const PlatformRecords records_;
  std::vector<PlatformRequest> requests_;
};

}  // namespace app::tools
