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

// A node configuration is a small document; anything nested deeper than this
// is refused rather than walked.
constexpr size_t kMaxConfigDepth = 1000;

// Fills one string in place.
errors::Status ConvertString(const Context& ctx, api::Client& apiClient, std::string_view variables,
                             json::Value& node) {
  const std::string& s = node.get_ref<const std::string&>();
  // "@#$" holds a "$", so this also lets through every string with a marker.
  if (!HasDelimiter(s)) return errors::Ok();
  auto filled = TemplateParse(ctx, apiClient, s, variables);
  if (!filled) return errors::Fail(fmt::format("替换模版[{}]数据错误,{}", s, filled.error().Text()));
  if (filled->is_string()) {
    const std::string& text = filled->get_ref<const std::string&>();
    if (text.find(kMarker) != std::string::npos) {
      node = ReplaceAll(text, kMarker, "$");
      return errors::Ok();
    }
  }
  node = std::move(*filled);
  return errors::Ok();
}

// Moves every entry whose key holds the marker to the rewritten key. Runs
// after the values are converted, so no value is converted twice even when a
// rewritten key names an entry of its own.
void RewriteKeys(json::Value::object_t& obj) {
  std::vector<std::string> marked;
  for (const auto& kv : obj) {
    if (kv.first.find(kMarker) != std::string::npos) marked.push_back(kv.first);
  }
  for (const std::string& key : marked) {
    auto it = obj.find(key);
    json::Value value = std::move(it->second);
    obj.erase(it);
    obj[ReplaceAll(key, kMarker, "$")] = std::move(value);
  }
}

// Depth-first walk with an explicit stack, so the depth of the tree never
// reaches the native stack.
errors::Status Convert(const Context& ctx, api::Client& apiClient, std::string_view variables, json::Value& root) {
  if (root.is_string()) return ConvertString(ctx, apiClient, variables, root);
  if (!root.is_structured()) return errors::Ok();
  struct Frame {
    json::Value* node;
    json::Value::object_t::iterator member;  // objects
    size_t index = 0;                         // arrays
  };
  auto open = [](json::Value* node) {
    Frame f{node, {}, 0};
    if (node->is_object()) f.member = node->get_ref<json::Value::object_t&>().begin();
    return f;
  };
  std::vector<Frame> stack;
  stack.push_back(open(&root));
  while (!stack.empty()) {
    Frame& top = stack.back();
    json::Value* child = nullptr;
    if (top.node->is_object()) {
      auto& obj = top.node->get_ref<json::Value::object_t&>();
      if (top.member == obj.end()) {
        RewriteKeys(obj);
        stack.pop_back();
        continue;
      }
      child = &(top.member++)->second;
    } else {
      auto& arr = top.node->get_ref<json::Value::array_t&>();
      if (top.index == arr.size()) {
        stack.pop_back();
        continue;
      }
      child = &arr[top.index++];
    }
    if (child->is_string()) {
      if (auto st = ConvertString(ctx, apiClient, variables, *child); !st) return errors::Fail(st.error());
    } else if (child->is_structured()) {
      if (stack.size() >= kMaxConfigDepth) {
        return errors::Fail(fmt::format("the configuration is nested deeper than {} levels", kMaxConfigDepth));
      }
      stack.push_back(open(child));
    }
  }
  return errors::Ok();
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
    if (!value) return errors::Fail(value.error());
    auto native = value->Native();
    if (!native) return errors::Fail(native.error());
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
    if (!result) return errors::Fail(result.error());
    if (fragments.size() == 1 && templateStr == f.text) return std::move(result->Native);
    current = ReplaceAll(current, f.text, result->Text);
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
    if (!value) return errors::Fail(value.error());
    if (placeholders.size() == 1 && templateStr == p.text) return value->Native();
    current = ReplaceAll(current, p.text, value->Text());
  }
  return json::Value(std::move(current));
}

errors::Result<json::Value> ConvertVariable(const Context& ctx, api::Client& apiClient, std::string_view variables,
                                            json::Value config) {
  if (auto st = Convert(ctx, apiClient, variables, config); !st) return errors::Fail(st.error());
  return config;
}

}  // namespace svc::flow
