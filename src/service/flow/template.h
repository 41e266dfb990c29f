// Template filling and configuration conversion.
//
// TemplateParse fills one configuration string: script fragments first
// ({#...#}, <js>...</js>), then variable placeholders (${...}, {{...}}). Each
// distinct fragment or placeholder of the string is resolved once, and the
// string is rebuilt in one pass (inserted text is never searched again by
// that pass), so the cost grows with the string's length, not with the
// square of its placeholders. A string that is exactly one fragment or one
// placeholder yields the native value (number, string, boolean, null, map or
// list); otherwise the result is text.
//
// After the fragments, the string is searched for placeholders again, the
// ones a script's text result brings included. Text that a variable holds
// must never become a look-up: placeholder text inside the result of a
// script that was given any text (a string, or a map's key, anywhere in the
// values it named) stays as it is, however the script passed it on. Results
// of scripts given only numbers, booleans and null are searched.
//
// ConvertVariable walks a whole configuration tree, filling every string and
// turning the marker "@#$" into "$" in keys (at every depth) and in string
// results.
//
// Stateless apart from the options, which are set once during start-up;
// safe on several threads at once, each call on its own tree.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/script/engine.h"

namespace svc::api {
class Client;
}

namespace svc::flow {

struct Options {
  // Script evaluation settings used by TemplateScript.
  script::Options Script;
  // Bytes of text a converted configuration may hold: its strings and keys,
  // and what each placeholder or fragment that stands for a whole string
  // gives, counted as JSON text. Checked before a string is built, so an
  // over-large expansion is refused before it takes the memory.
  size_t ConfigLimitBytes = size_t{16} << 20;
  // The time "#$time" shows. Unset: the system clock. Scripts read theirs
  // from Script.Now.
  std::optional<std::chrono::system_clock::time_point> Now;
};

// Call during start-up, before any job is converted.
void SetOptions(const Options& options);
// The options set last.
const Options& GetOptions();

errors::Result<json::Value> TemplateParse(const Context& ctx, api::Client& apiClient, std::string_view templateStr,
                                          std::string_view variables);
errors::Result<json::Value> TemplateVariable(const Context& ctx, api::Client& apiClient, std::string_view templateStr,
                                             std::string_view variables);
// Runs one fragment source; a source that names no variable is not run and
// stands for its own text.
errors::Result<script::ScriptValue> TemplateScript(const Context& ctx, api::Client& apiClient,
                                                   std::string_view templateStr, std::string_view variables);

// Converts `config` in place and returns it. Errors:
// "替换模版[<the unconverted string>]数据错误,<the inner error>";
// "the converted configuration is larger than <ConfigLimitBytes> bytes";
// a tree nested more than 1000 maps and lists deep is refused before its
// deeper strings are filled. The walk does not recurse.
errors::Result<json::Value> ConvertVariable(const Context& ctx, api::Client& apiClient, std::string_view variables,
                                            json::Value config);

}  // namespace svc::flow
