#include "service/flow/api_lookups.h"

#include "service/api/api.h"
#include "service/api/query_option.h"

namespace svc::flow {

errors::Result<std::vector<SystemVariable>> ApiLookups::FindSystemVariables(const Context& ctx,
                                                                            const std::string& project,
                                                                            std::string_view uid) {
  api::Headers headers{{"x-request-project", project}};
  api::QueryOption query;
  query.Filter = json::Value::object({{"uid", std::string(uid)}});
  query.Project = json::Value::object({{"uid", 1.0}, {"type", 1.0}, {"value", 1.0}});
  std::vector<SystemVariable> list;
  if (auto st = client_.FindSystemVariableQuery(ctx, headers, query, &list); !st) return errors::Fail(st.error());
  return list;
}

errors::Result<json::Value> ApiLookups::FindRecord(const Context& ctx, RecordKind kind, const std::string& project,
                                                   std::string_view id) {
  api::Headers headers{{"x-request-project", project}};
  // What the resolver reads when a successful reply fills nothing.
  json::Value record = json::Value::object();
  errors::Status st;
  switch (kind) {
    case RecordKind::kNode:
      st = client_.FindNodeById(ctx, headers, id, &record);
      break;
    case RecordKind::kUser:
      st = client_.FindUserById(ctx, headers, id, &record);
      break;
    case RecordKind::kModel:
      st = client_.FindModelById(ctx, headers, id, &record);
      break;
    case RecordKind::kDepartment:
      st = client_.FindDepartmentById(ctx, headers, id, &record);
      break;
  }
  if (!st) return errors::Fail(st.error());
  return record;
}

}  // namespace svc::flow
