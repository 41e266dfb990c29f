// Variable look-up: resolves the name inside one placeholder against the
// process variables, the clock, the project's system variables and the
// platform records that the variables point to.
//
// Stateless; safe on several threads at once, as far as the look-ups it is
// given are (lookups.h). Every platform look-up makes its own request
// (nothing is cached). The look-ups in the process variables scan the text,
// unless the context carries an index of it (VariablesIndex).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/lookups.h"
#include "service/json/json.h"
#include "service/jsonpath/path.h"

namespace svc::flow {

// What a look-up reads besides the process variables. The resolver that
// owns the look-ups builds it from its options (template.h).
struct VariableSources {
  // The system variables and records; must outlive every look-up.
  Lookups& Platform;
  // The time "#$time" shows. Unset: the system clock.
  std::optional<std::chrono::system_clock::time_point> Now;
};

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

// The process variables of one job, indexed once for all the look-ups of
// its conversion (see jsonpath::Document). Convert under context(): the
// look-ups that GetVariableVal and FindExtra make in these variables under
// it go through the index, with the same results as without it. For
// variables of less than 4 KiB, which cost less to scan than to carry an
// index for, context() is ctx itself.
//
// Holds a reference to ctx and a view of the variables, which must outlive
// it. The contexts derived from context() must not outlive it, and must
// stay on the thread that made it: the index is not thread-safe.
class VariablesIndex {
 public:
  // Shorter variables are scanned by every look-up, as a scan of them costs
  // well under a microsecond, while carrying their Document costs each job a
  // context of its own: the conversion of one placeholder over ten variables
  // (1.2 us) took 2 to 3 % longer with it.
  static constexpr size_t kIndexedBytes = 4096;

  VariablesIndex(const Context& ctx, std::string_view variables) : parent_(ctx), document_(variables) {
    if (variables.size() >= kIndexedBytes) Attach();
  }
  VariablesIndex(const VariablesIndex&) = delete;
  VariablesIndex& operator=(const VariablesIndex&) = delete;

  const Context& context() const { return child_ ? *child_ : parent_; }
  // The index itself, for inspection.
  jsonpath::Document& document() { return document_; }

 private:
  void Attach();

  const Context& parent_;
  jsonpath::Document document_;
  std::optional<Context> child_;  // carries &document_
};

// `variables` is the compact JSON text of the process variables.
// `param` is the text inside the placeholder's delimiters: a path in the
// variables, or, when the variables have no such member and it holds "#$",
// the clock or a platform value (FindExtra).
errors::Result<VariableResult> GetVariableVal(const Context& ctx, const VariableSources& sources,
                                              std::string_view param, std::string_view variables);
errors::Result<VariableResult> FindExtra(const Context& ctx, const VariableSources& sources, std::string_view param,
                                         std::string_view variables);

}  // namespace svc::flow
