#include "service/flow/template.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "service/flow/placeholders.h"
#include "service/flow/variable.h"
#include "service/script/js_source.h"

namespace svc::flow {

namespace {

script::Options& ScriptOptions() {
  static script::Options options;
  return options;
}

// The distinct matches of the patterns in s, in order of first appearance,
// each with the text between its delimiters.
struct Match {
  std::string_view text;
  std::string_view inner;
};

std::vector<Match> DistinctMatches(std::string_view s, const Pattern& a, const Pattern& b) {
  std::vector<Match> out;
  for (const Pattern* p : {&a, &b}) {
    for (std::string_view m : p->FindAll(s)) {
      bool seen = false;
      for (const Match& e : out) {
        if (e.text == m) {
          seen = true;
          break;
        }
      }
      if (!seen) out.push_back({m, p->Trim(m)});
    }
  }
  return out;
}

constexpr std::string_view kMarker = "@#$";

bool HasDelimiter(std::string_view s) {
  // Every opening delimiter starts with one of these characters.
  return s.find_first_of("${<") != std::string_view::npos;
}

errors::Result<json::Value> Convert(const Context& ctx, api::Client& apiClient, std::string_view variables,
                                    json::Value& node, int depth) {
  if (depth > json::kMaxDepth) return errors::Fail(std::string("configuration nested too deeply"));
  switch (node.type()) {
    case json::Value::value_t::object: {
      json::Value::object_t& obj = node.get_ref<json::Value::object_t&>();
      std::vector<std::string> keys;
      keys.reserve(obj.size());
      for (const auto& kv : obj) keys.push_back(kv.first);
      for (const std::string& key : keys) {
        auto it = obj.find(key);
        auto converted = Convert(ctx, apiClient, variables, it->second, depth + 1);
        if (!converted) return converted;
        if (key.find(kMarker) == std::string::npos) {
          it->second = std::move(*converted);
        } else {
          obj.erase(it);
          obj[ReplaceAll(key, kMarker, "$")] = std::move(*converted);
        }
      }
      return std::move(node);
    }
    case json::Value::value_t::array: {
      for (json::Value& item : node) {
        auto converted = Convert(ctx, apiClient, variables, item, depth + 1);
        if (!converted) return converted;
        item = std::move(*converted);
      }
      return std::move(node);
    }
    case json::Value::value_t::string: {
      const std::string& s = node.get_ref<const std::string&>();
      if (!HasDelimiter(s) && s.find(kMarker) == std::string::npos) return std::move(node);
      auto filled = TemplateParse(ctx, apiClient, s, variables);
      if (!filled) return errors::Fail(fmt::format("替换模版[{}]数据错误,{}", s, filled.error().Text()));
      if (filled->is_string()) {
        const std::string& text = filled->get_ref<const std::string&>();
        if (text.find(kMarker) != std::string::npos) return json::Value(ReplaceAll(text, kMarker, "$"));
      }
      return std::move(*filled);
    }
    default:
      return std::move(node);
  }
}

}  // namespace

void SetScriptOptions(const script::Options& options) { ScriptOptions() = options; }

errors::Result<script::ScriptValue> TemplateScript(const Context& ctx, api::Client& apiClient,
                                                   std::string_view templateStr, std::string_view variables) {
  std::vector<std::string_view> names;
  std::string rewritten(templateStr);
  for (const Pattern* p : {&Reg, &RegTemplate}) {
    for (std::string_view m : p->FindAll(templateStr)) {
      std::string_view name = p->Trim(m);
      names.push_back(name);
      rewritten = ReplaceAll(rewritten, m, script::PropertyAccess(name));
    }
  }
  json::Value table = json::Value::object();
  for (std::string_view name : names) {
    auto value = GetVariableVal(ctx, apiClient, name, variables);
    if (!value) return std::unexpected(value.error());
    auto native = value->Native();
    if (!native) return std::unexpected(native.error());
    table[std::string(name)] = std::move(*native);
  }
  if (table.empty()) {
    // A fragment that names no variable is not run: it stands for its text.
    return script::ScriptValue{std::string(templateStr), json::Value(std::string(templateStr))};
  }
  return script::DoScript(script::FunctionSource(rewritten), {std::move(table)}, ScriptOptions());
}

errors::Result<json::Value> TemplateParse(const Context& ctx, api::Client& apiClient, std::string_view templateStr,
                                          std::string_view variables) {
  std::vector<Match> fragments = DistinctMatches(templateStr, RegScripts, RegJS);
  if (fragments.empty()) return TemplateVariable(ctx, apiClient, templateStr, variables);

  std::string current(templateStr);
  for (const Match& f : fragments) {
    auto result = TemplateScript(ctx, apiClient, f.inner, variables);
    if (!result) return std::unexpected(result.error());
    if (fragments.size() == 1 && templateStr == f.text) return std::move(result->native);
    current = ReplaceAll(current, f.text, result->text);
  }
  return TemplateVariable(ctx, apiClient, current, variables);
}

errors::Result<json::Value> TemplateVariable(const Context& ctx, api::Client& apiClient,
                                             std::string_view templateStr, std::string_view variables) {
  std::vector<Match> placeholders = DistinctMatches(templateStr, Reg, RegTemplate);
  if (placeholders.empty()) return json::Value(std::string(templateStr));

  std::string current(templateStr);
  for (const Match& p : placeholders) {
    auto value = GetVariableVal(ctx, apiClient, p.inner, variables);
    if (!value) return std::unexpected(value.error());
    if (placeholders.size() == 1 && templateStr == p.text) return value->Native();
    current = ReplaceAll(current, p.text, value->Text());
  }
  return json::Value(std::move(current));
}

errors::Result<json::Value> ConvertVariable(const Context& ctx, api::Client& apiClient, std::string_view variables,
                                            json::Value config) {
  return Convert(ctx, apiClient, variables, config, 0);
}

}  // namespace svc::flow
