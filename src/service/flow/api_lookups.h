// The platform look-ups (lookups.h) answered through the API client: the
// system variables by GET core/systemVariable with a query of the uid
// (filter) and the three members read (project), the records by GET
// core/node/_id/{id}, core/user/{id}, core/model/{id} and
// core/department/{id}. Every request carries the project in
// "x-request-project"; the client adds its token and its time limit.
//
// Holds a reference to the client, which must outlive it. As thread-safe
// as the client (the service's allows concurrent callers); keeps no state.
#pragma once

#include "service/flow/lookups.h"

namespace svc::api {
class Client;
}

namespace svc::flow {

class ApiLookups final : public Lookups {
 public:
  explicit ApiLookups(api::Client& client) : client_(client) {}

  errors::Result<std::vector<SystemVariable>> FindSystemVariables(const Context& ctx, const std::string& project,
                                                                  std::string_view uid) override;
  errors::Result<json::Value> FindRecord(const Context& ctx, RecordKind kind, const std::string& project,
                                         std::string_view id) override;

 private:
  api::Client& client_;
};

}  // namespace svc::flow
