#include "service/flow/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/flow/placeholders.h"
#include "service/flow/trace.h"
#include "service/flow/variable.h"
#include "service/script/js_source.h"

namespace svc::flow {

namespace {

Options& CurrentOptions() {
  static Options options;
  return options;
}

// The identity of the size failure, so that the walk can pass it up without
// wrapping it in the message of the one string that crossed the line.
const errors::Error& ConfigTooLarge() {
  static const errors::Error sentinel = errors::Error::Sentinel("the converted configuration is too large");
  return sentinel;
}

// Bytes of text the conversion may still produce.
class SizeBudget {
 public:
  explicit SizeBudget(size_t limit) : limit_(limit), left_(limit) {}

  errors::Status Charge(size_t bytes) {
    if (bytes > left_) {
      return errors::Fail(errors::Error::Wrap(
          fmt::format("the converted configuration is larger than {} bytes", limit_), ConfigTooLarge()));
    }
    left_ -= bytes;
    return errors::Ok();
  }

 private:
  size_t limit_;
  size_t left_;
};

// Bytes of text a value holds: its strings and keys, and a byte for each
// other scalar. Iterative, since a script's result may nest deeply.
size_t TextBytes(const json::Value& root) {
  size_t bytes = 0;
  std::vector<const json::Value*> stack{&root};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      bytes += v->get_ref<const std::string&>().size();
    } else if (v->is_object()) {
      for (const auto& [key, item] : v->items()) {
        bytes += key.size();
        stack.push_back(&item);
      }
    } else if (v->is_array()) {
      for (const auto& item : *v) stack.push_back(&item);
    } else {
      bytes += 1;
    }
  }
  return bytes;
}

// Tells the trace, when there is one, what a placeholder stood for.
void TellPlaceholder(const TraceFunc* trace, std::string_view text, const errors::Result<VariableResult>& value) {
  if (trace == nullptr) return;
  if (!value) {
    (*trace)({Resolution::Kind::kPlaceholder, text, nullptr, value.error().Text()});
    return;
  }
  auto native = value->Native();
  if (!native) {
    (*trace)({Resolution::Kind::kPlaceholder, text, nullptr, native.error().Text()});
    return;
  }
  (*trace)({Resolution::Kind::kPlaceholder, text, &*native, {}});
}

// One match of a pattern, by position in the string it was found in.
struct Match {
  size_t begin = 0;
  size_t end = 0;
  std::string_view text;
  std::string_view inner;
};

// Every match of `first`, then every match of `second`, in the order the
// patterns find them.
std::vector<Match> MatchesOf(std::string_view s, const Pattern& first, const Pattern& second,
                             size_t* firstCount = nullptr) {
  std::vector<Match> out;
  for (const Pattern* p : {&first, &second}) {
    for (std::string_view m : p->FindAll(s)) {
      const size_t begin = static_cast<size_t>(m.data() - s.data());
      out.push_back({begin, begin + m.size(), m, p->Trim(m)});
    }
    if (p == &first && firstCount) *firstCount = out.size();
  }
  return out;
}

bool Overlaps(const Match& a, const Match& b) { return a.begin < b.end && b.begin < a.end; }

// The matches that are replaced: all of the first pattern's, and the second
// pattern's that overlap none of them (replacing the first pattern's text
// leaves nothing of those to replace), in order of position.
std::vector<const Match*> Replaced(const std::vector<Match>& matches, size_t firstCount) {
  std::vector<const Match*> out;
  std::vector<const Match*> first;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i < firstCount) {
      first.push_back(&matches[i]);
      out.push_back(&matches[i]);
      continue;
    }
    // Matches of one pattern never overlap each other, so only the first
    // one that ends after this one begins can overlap it.
    auto it = std::upper_bound(first.begin(), first.end(), matches[i].begin,
                               [](size_t pos, const Match* m) { return pos < m->end; });
    if (it == first.end() || !Overlaps(**it, matches[i])) out.push_back(&matches[i]);
  }
  std::sort(out.begin(), out.end(), [](const Match* a, const Match* b) { return a->begin < b->begin; });
  return out;
}

// What s would measure once rebuilt.
size_t RebuiltSize(std::string_view s, const std::vector<const Match*>& replaced,
                   const std::vector<std::string_view>& texts) {
  size_t size = s.size();
  for (size_t i = 0; i < replaced.size(); ++i) size = size - (replaced[i]->end - replaced[i]->begin) + texts[i].size();
  return size;
}

// s with each replaced match swapped for its text, in one pass.
std::string Rebuild(std::string_view s, const std::vector<const Match*>& replaced,
                    const std::vector<std::string_view>& texts) {
  std::string out;
  out.reserve(RebuiltSize(s, replaced, texts));
  size_t at = 0;
  for (size_t i = 0; i < replaced.size(); ++i) {
    out.append(s, at, replaced[i]->begin - at);
    out.append(texts[i]);
    at = replaced[i]->end;
  }
  out.append(s, at);
  return out;
}

// TemplateVariable within a size budget.
errors::Result<json::Value> FillPlaceholders(const Context& ctx, api::Client& apiClient, std::string_view s,
                                             std::string_view variables, SizeBudget& budget) {
  size_t regCount = 0;
  const std::vector<Match> matches = MatchesOf(s, Reg, RegTemplate, &regCount);

  // Each distinct placeholder is looked up once, in order of first
  // appearance.
  std::unordered_map<std::string_view, size_t> index;
  std::vector<VariableResult> values;
  std::vector<std::string> texts;
  const TraceFunc* trace = matches.empty() ? nullptr : TraceOf(ctx);
  for (size_t i = 0; i < matches.size(); ++i) {
    auto [it, added] = index.try_emplace(matches[i].text, values.size());
    if (!added) continue;
    auto value = GetVariableVal(ctx, apiClient, matches[i].inner, variables);
    TellPlaceholder(trace, matches[i].text, value);
    if (!value) return errors::Fail(value.error());
    values.push_back(std::move(*value));
    texts.push_back(values.back().Text());
  }
  if (values.empty()) {
    if (auto st = budget.Charge(s.size()); !st) return errors::Fail(st.error());
    return json::Value(std::string(s));
  }
  if (values.size() == 1 && s == matches[0].text) {
    if (auto st = budget.Charge(values[0].Raw.size()); !st) return errors::Fail(st.error());
    return values[0].Native();
  }

  const std::vector<const Match*> replaced = Replaced(matches, regCount);
  std::vector<std::string_view> inserted;
  inserted.reserve(replaced.size());
  for (const Match* m : replaced) inserted.push_back(texts[index.at(m->text)]);
  if (auto st = budget.Charge(RebuiltSize(s, replaced, inserted)); !st) return errors::Fail(st.error());
  return json::Value(Rebuild(s, replaced, inserted));
}

errors::Result<script::ScriptValue> RunFragment(const Context& ctx, api::Client& apiClient, std::string_view source,
                                                std::string_view variables) {
  // Every occurrence is its own look-up; the rewrite replaces each in place.
  size_t regCount = 0;
  const std::vector<Match> matches = MatchesOf(source, Reg, RegTemplate, &regCount);
  json::Value table = json::Value::object();
  const TraceFunc* trace = matches.empty() ? nullptr : TraceOf(ctx);
  for (const Match& m : matches) {
    auto value = GetVariableVal(ctx, apiClient, m.inner, variables);
    TellPlaceholder(trace, m.text, value);
    if (!value) return errors::Fail(value.error());
    auto native = value->Native();
    if (!native) return errors::Fail(native.error());
    table[std::string(m.inner)] = std::move(*native);
  }
  if (table.empty()) {
    // A fragment that names no variable is not run: it stands for its text.
    return script::ScriptValue{std::string(source), json::Value(std::string(source))};
  }
  const std::vector<const Match*> replaced = Replaced(matches, regCount);
  std::vector<std::string> accesses;
  accesses.reserve(replaced.size());
  for (const Match* m : replaced) accesses.push_back(script::PropertyAccess(m->inner));
  const std::vector<std::string_view> inserted(accesses.begin(), accesses.end());
  auto result = script::DoScript(script::FunctionSource(Rebuild(source, replaced, inserted)), {std::move(table)},
                                 CurrentOptions().Script);
  if (!result) return errors::Fail(result.error());
  return std::move(*result);
}

// TemplateParse within a size budget.
errors::Result<json::Value> Parse(const Context& ctx, api::Client& apiClient, std::string_view s,
                                  std::string_view variables, SizeBudget& budget) {
  size_t scriptsCount = 0;
  const std::vector<Match> matches = MatchesOf(s, RegScripts, RegJS, &scriptsCount);
  if (matches.empty()) return FillPlaceholders(ctx, apiClient, s, variables, budget);

  std::unordered_map<std::string_view, size_t> index;
  std::vector<script::ScriptValue> results;
  const TraceFunc* trace = TraceOf(ctx);
  for (const Match& m : matches) {
    auto [it, added] = index.try_emplace(m.text, results.size());
    if (!added) continue;
    auto result = RunFragment(ctx, apiClient, m.inner, variables);
    if (trace != nullptr) {
      if (result) {
        (*trace)({Resolution::Kind::kScript, m.text, &result->Native, {}});
      } else {
        (*trace)({Resolution::Kind::kScript, m.text, nullptr, result.error().Text()});
      }
    }
    if (!result) return errors::Fail(result.error());
    results.push_back(std::move(*result));
  }
  if (results.size() == 1 && s == matches[0].text) {
    if (auto st = budget.Charge(TextBytes(results[0].Native)); !st) return errors::Fail(st.error());
    return std::move(results[0].Native);
  }

  const std::vector<const Match*> replaced = Replaced(matches, scriptsCount);
  std::vector<std::string_view> inserted;
  inserted.reserve(replaced.size());
  for (const Match* m : replaced) inserted.push_back(results[index.at(m->text)].Text);
  // The rebuilt string is charged when its placeholders are filled; checked
  // here first so that it is never built over the limit.
  SizeBudget probe = budget;
  if (auto st = probe.Charge(RebuiltSize(s, replaced, inserted)); !st) return errors::Fail(st.error());

  // What the scripts returned is searched for placeholders like the rest.
  return FillPlaceholders(ctx, apiClient, Rebuild(s, replaced, inserted), variables, budget);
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
errors::Status ConvertString(const Context& ctx, api::Client& apiClient, std::string_view variables, json::Value& node,
                             SizeBudget& budget) {
  const std::string& s = node.get_ref<const std::string&>();
  // "@#$" holds a "$", so this also lets through every string with a marker.
  if (!HasDelimiter(s)) return budget.Charge(s.size());
  auto filled = Parse(ctx, apiClient, s, variables, budget);
  if (!filled) {
    if (filled.error().Is(ConfigTooLarge())) return errors::Fail(filled.error());
    return errors::Fail(fmt::format("替换模版[{}]数据错误,{}", s, filled.error().Text()));
  }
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
errors::Status Convert(const Context& ctx, api::Client& apiClient, std::string_view variables, json::Value& root,
                       SizeBudget& budget) {
  if (root.is_string()) return ConvertString(ctx, apiClient, variables, root, budget);
  if (!root.is_structured()) return errors::Ok();
  struct Frame {
    json::Value* node;
    json::Value::object_t::iterator member;  // objects
    size_t index = 0;                        // arrays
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
      if (auto st = budget.Charge(top.member->first.size()); !st) return errors::Fail(st.error());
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
      if (auto st = ConvertString(ctx, apiClient, variables, *child, budget); !st) return errors::Fail(st.error());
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

void SetOptions(const Options& options) { CurrentOptions() = options; }

const Options& GetOptions() { return CurrentOptions(); }

errors::Result<script::ScriptValue> TemplateScript(const Context& ctx, api::Client& apiClient,
                                                   std::string_view templateStr, std::string_view variables) {
  auto result = RunFragment(ctx, apiClient, templateStr, variables);
  if (!result) return errors::Fail(result.error());
  return std::move(*result);
}

errors::Result<json::Value> TemplateParse(const Context& ctx, api::Client& apiClient, std::string_view templateStr,
                                          std::string_view variables) {
  SizeBudget budget(CurrentOptions().ConfigLimitBytes);
  return Parse(ctx, apiClient, templateStr, variables, budget);
}

errors::Result<json::Value> TemplateVariable(const Context& ctx, api::Client& apiClient, std::string_view templateStr,
                                             std::string_view variables) {
  SizeBudget budget(CurrentOptions().ConfigLimitBytes);
  return FillPlaceholders(ctx, apiClient, templateStr, variables, budget);
}

errors::Result<json::Value> ConvertVariable(const Context& ctx, api::Client& apiClient, std::string_view variables,
                                            json::Value config) {
  SizeBudget budget(CurrentOptions().ConfigLimitBytes);
  const VariablesIndex indexed(ctx, variables);
  if (auto st = Convert(indexed.context(), apiClient, variables, config, budget); !st) return errors::Fail(st.error());
  if (const TraceFunc* trace = TraceOf(ctx)) (*trace)({Resolution::Kind::kConfiguration, {}, &config, {}});
  return config;
}

}  // namespace svc::flow
