// The platform look-ups that variable resolution makes: a project's system
// variable by uid, and a record (node, user, model, department) by ID. The
// resolver needs nothing else of the platform, so this is all it is given;
// ApiLookups (api_lookups.h) answers them through the API client, and tests
// may answer them from memory.
//
// Contract for implementations:
// - Called on several handler threads at once: safe for concurrent calls.
// - ctx bounds the request. The resolver hands over a context without the
//   job's deadline (the implementation's own time limit bounds each call)
//   and makes no call once the job has passed its start-by moment.
// - `project` names the project the request is made for; never empty.
// - A failure's text is the platform's reason as it is to be read in the
//   job's failure message, after the resolver's own prefix.
// - Nothing is cached by the resolver: each placeholder that needs the
//   platform makes its own call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace svc::flow {

// A project-wide named value kept by the platform.
struct SystemVariable {
  std::string Uid;    // "uid"
  std::string Type;   // "type"
  json::Value Value;  // "value"
};
json::Ordered ToJson(const SystemVariable& v);
json::Status FromJson(const json::Value& v, SystemVariable& out);

// The kinds of record a placeholder can read a member of; the process
// variables name them by "_tableName" ("node", "user", "model",
// "department").
enum class RecordKind { kNode, kUser, kModel, kDepartment };

class Lookups {
 public:
  virtual ~Lookups() = default;

  // The project's system variables whose uid is `uid`, each with its uid,
  // type and value. None: an empty list, not an error. The resolver reads
  // the first.
  virtual errors::Result<std::vector<SystemVariable>> FindSystemVariables(const Context& ctx,
                                                                          const std::string& project,
                                                                          std::string_view uid) = 0;

  // The project's record of `kind` whose ID is `id`, as the platform holds
  // it (an object, whose members placeholders then read). A record the
  // platform does not have is an error.
  virtual errors::Result<json::Value> FindRecord(const Context& ctx, RecordKind kind, const std::string& project,
                                                 std::string_view id) = 0;
};

}  // namespace svc::flow
