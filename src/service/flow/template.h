// Template filling and configuration conversion.
//
// TemplateParse fills one configuration string: script fragments first
// ({#...#}, <js>...</js>), then variable placeholders (${...}, {{...}}). Each
// distinct fragment or placeholder of the string is resolved once. A string
// that is exactly one fragment or one placeholder yields the native value
// (number, string, boolean, null, map or list); otherwise the result is text.
//
// ConvertVariable walks a whole configuration tree, filling every string and
// turning the marker "@#$" into "$" in keys (at every depth) and in string
// results.
//
// Stateless; safe on several threads at once, each call on its own tree.
#pragma once

#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/script/engine.h"

namespace svc::api {
class Client;
}

namespace svc::flow {

// Script evaluation settings used by TemplateScript (time and memory limits).
void SetScriptOptions(const script::Options& options);

errors::Result<json::Value> TemplateParse(const Context& ctx, api::Client& apiClient, std::string_view templateStr,
                                          std::string_view variables);
errors::Result<json::Value> TemplateVariable(const Context& ctx, api::Client& apiClient,
                                             std::string_view templateStr, std::string_view variables);
// Runs one fragment source; a source that names no variable is not run and
// stands for its own text.
errors::Result<script::ScriptValue> TemplateScript(const Context& ctx, api::Client& apiClient,
                                                   std::string_view templateStr, std::string_view variables);

// Converts `config` in place and returns it. Errors:
// "替换模版[%s]数据错误,%s" with the unconverted string and the inner error;
// a tree nested more than 1000 maps and lists deep is refused before its
// deeper strings are filled. The walk does not recurse.
errors::Result<json::Value> ConvertVariable(const Context& ctx, api::Client& apiClient, std::string_view variables,
                                            json::Value config);

}  // namespace svc::flow
