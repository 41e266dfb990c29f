// Variable look-up: resolves the name inside one placeholder against the
// process variables, the clock, the project's system variables and the
// platform records that the variables point to.
//
// Stateless; safe on several threads at once. Every platform look-up makes
// its own request (nothing is cached).
#pragma once

#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/jsonpath/path.h"

namespace svc::api {
class Client;
}

namespace svc::flow {

// The outcome of one look-up. A missing value has kind kNull and empty raw
// text; a present JSON null has the raw text "null".
struct VariableResult {
  jsonpath::Kind Kind = jsonpath::Kind::kNull;
  std::string Raw;  // the JSON text as found
  std::string Str;  // a string's content, escapes decoded
  double Num = 0;   // a number's value

  static VariableResult From(const jsonpath::Result& r);
  static VariableResult String(std::string s);

  bool Exists() const { return !Raw.empty(); }
  // The text form: "" for null, "true"/"false", a number's raw text when it
  // is an integer literal and its plain decimal form otherwise, a string's
  // content, the raw JSON of objects and arrays.
  std::string Text() const;
  // The native value: null, boolean, double, string, or a tree. Fails only
  // for an object or array nested deeper than the JSON reader accepts.
  errors::Result<json::Value> Native() const;
};

// A project-wide named value kept by the platform.
struct SystemVariable {
  std::string Uid;    // "uid"
  std::string Type;   // "type"
  json::Value Value;  // "value"
};
json::Ordered ToJson(const SystemVariable& v);
json::Status FromJson(const json::Value& v, SystemVariable& out);

// `variables` is the compact JSON text of the process variables.
errors::Result<VariableResult> GetVariableVal(const Context& ctx, api::Client& apiClient, std::string_view param,
                                              std::string_view variables);
errors::Result<VariableResult> FindExtra(const Context& ctx, api::Client& apiClient, std::string_view param,
                                         std::string_view variables);

}  // namespace svc::flow
