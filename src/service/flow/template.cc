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

  // Whether `bytes` more would fit, spending nothing.
  errors::Status Check(size_t bytes) const {
    if (bytes > left_) {
      return errors::Fail(errors::Error::Wrap(
          fmt::format("the converted configuration is larger than {} bytes", limit_), ConfigTooLarge()));
    }
    return errors::Ok();
  }

  errors::Status Charge(size_t bytes) {
    if (auto st = Check(bytes); !st) return st;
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

// How a pass reads the matches of its string.
enum class Reading {
  // Each distinct match is resolved once, and a string that is exactly one
  // match stands for that match's value.
  kTemplate,
  // Every occurrence is resolved (each is a look-up of its own), and the
  // string is always rebuilt: a fragment's source is never its own value.
  kScriptSource,
};

// What a pass left of its string.
struct Substitution {
  enum class Kind {
    kNoMatch,  // nothing to replace: the string stands as it is
    kWhole,    // the string is one match, and the one resolution was of it
    kRebuilt,  // Text holds the string with its matches replaced
  };
  Kind What = Kind::kNoMatch;
  std::string Text;
};

// The pass that TemplateParse, TemplateVariable and TemplateScript share:
// finds the matches of `first` and `second` in s, has `resolve` turn them
// into the text that replaces them (a Result<std::string> for a Match), and
// rebuilds s with that text in one pass. Matches are resolved as `reading`
// says, in the order the patterns find them, the second pattern's that
// overlap the first's included (though only the first's are replaced
// then); the first error ends the pass. When a budget is given, the rebuilt
// size is checked against it (not charged) before the string is built.
template <typename Resolve>
errors::Result<Substitution> Substitute(std::string_view s, const Pattern& first, const Pattern& second,
                                        Reading reading, const SizeBudget* budget, Resolve&& resolve) {
  size_t firstCount = 0;
  const std::vector<Match> matches = MatchesOf(s, first, second, &firstCount);
  if (matches.empty()) return Substitution{};

  // matches[i] is replaced by texts[textOf[i]]. A string rarely holds more
  // than a few placeholders: up to kScannedMatches, a recurring text is
  // found by comparing it with the earlier matches, which costs less than
  // building a hash table; past that, the table keeps the pass linear.
  constexpr size_t kScannedMatches = 8;
  std::vector<size_t> textOf(matches.size());
  std::vector<std::string> texts;
  std::unordered_map<std::string_view, size_t> index;
  const bool hashed = reading == Reading::kTemplate && matches.size() > kScannedMatches;
  for (size_t i = 0; i < matches.size(); ++i) {
    const Match& m = matches[i];
    textOf[i] = texts.size();
    if (reading == Reading::kTemplate) {
      if (hashed) {
        auto [at, added] = index.try_emplace(m.text, texts.size());
        textOf[i] = at->second;
        if (!added) continue;
      } else {
        size_t j = 0;
        while (j < i && matches[j].text != m.text) ++j;
        if (j < i) {
          textOf[i] = textOf[j];
          continue;
        }
      }
    }
    auto text = resolve(m);
    if (!text) return errors::Fail(text.error());
    texts.push_back(std::move(*text));
  }
  if (reading == Reading::kTemplate && texts.size() == 1 && s == matches[0].text) {
    return Substitution{Substitution::Kind::kWhole, {}};
  }

  const std::vector<const Match*> replaced = Replaced(matches, firstCount);
  std::vector<std::string_view> inserted;
  inserted.reserve(replaced.size());
  for (const Match* m : replaced) inserted.push_back(texts[textOf[static_cast<size_t>(m - matches.data())]]);
  if (budget != nullptr) {
    if (auto st = budget->Check(RebuiltSize(s, replaced, inserted)); !st) return errors::Fail(st.error());
  }
  return Substitution{Substitution::Kind::kRebuilt, Rebuild(s, replaced, inserted)};
}

// The trace of a context, looked up at the first resolution that tells it
// (most strings resolve nothing, and then pay nothing for it).
class LazyTrace {
 public:
  explicit LazyTrace(const Context& ctx) : ctx_(ctx) {}
  const TraceFunc* get() {
    if (!looked_) {
      trace_ = TraceOf(ctx_);
      looked_ = true;
    }
    return trace_;
  }

 private:
  const Context& ctx_;
  const TraceFunc* trace_ = nullptr;
  bool looked_ = false;
};

// What every step of one call reads.
struct Call {
  const Context& ctx;
  const Resolver& resolver;
  std::string_view variables;
};

// TemplateVariable within a size budget.
errors::Result<json::Value> FillPlaceholders(const Call& call, std::string_view s, SizeBudget& budget) {
  LazyTrace trace(call.ctx);
  VariableResult last;  // the value resolved last: the whole string's, when it is one
  auto filled =
      Substitute(s, Reg, RegTemplate, Reading::kTemplate, &budget, [&](const Match& m) -> errors::Result<std::string> {
        auto value = GetVariableVal(call.ctx, call.resolver.sources(), m.inner, call.variables);
        TellPlaceholder(trace.get(), m.text, value);
        if (!value) return errors::Fail(value.error());
        last = std::move(*value);
        return last.Text();
      });
  if (!filled) return errors::Fail(filled.error());
  switch (filled->What) {
    case Substitution::Kind::kNoMatch:
      if (auto st = budget.Charge(s.size()); !st) return errors::Fail(st.error());
      return json::Value(std::string(s));
    case Substitution::Kind::kWhole:
      if (auto st = budget.Charge(last.Raw.size()); !st) return errors::Fail(st.error());
      return last.Native();
    case Substitution::Kind::kRebuilt:
      break;
  }
  if (auto st = budget.Charge(filled->Text.size()); !st) return errors::Fail(st.error());
  return json::Value(std::move(filled->Text));
}

errors::Result<script::ScriptValue> RunFragment(const Call& call, std::string_view source) {
  LazyTrace trace(call.ctx);
  json::Value table = json::Value::object();
  // Each occurrence is read from the table by the property access that
  // replaces it.
  auto rewritten = Substitute(source, Reg, RegTemplate, Reading::kScriptSource, nullptr,
                              [&](const Match& m) -> errors::Result<std::string> {
                                auto value = GetVariableVal(call.ctx, call.resolver.sources(), m.inner, call.variables);
                                TellPlaceholder(trace.get(), m.text, value);
                                if (!value) return errors::Fail(value.error());
                                auto native = value->Native();
                                if (!native) return errors::Fail(native.error());
                                table[std::string(m.inner)] = std::move(*native);
                                return script::PropertyAccess(m.inner);
                              });
  if (!rewritten) return errors::Fail(rewritten.error());
  if (rewritten->What == Substitution::Kind::kNoMatch) {
    // A fragment that names no variable is not run: it stands for its text.
    return script::ScriptValue{std::string(source), json::Value(std::string(source))};
  }
  auto result = script::DoScript(script::FunctionSource(std::move(rewritten->Text)), {std::move(table)},
                                 call.resolver.options().Script);
  if (!result) return errors::Fail(result.error());
  return std::move(*result);
}

// TemplateParse within a size budget.
errors::Result<json::Value> Parse(const Call& call, std::string_view s, SizeBudget& budget) {
  LazyTrace trace(call.ctx);
  json::Value last;  // the value of the fragment run last: the whole string's, when it is one
  // The rebuilt string is charged when its placeholders are filled; the
  // pass checks it first so that it is never built over the limit.
  auto ran =
      Substitute(s, RegScripts, RegJS, Reading::kTemplate, &budget, [&](const Match& m) -> errors::Result<std::string> {
        auto result = RunFragment(call, m.inner);
        if (const TraceFunc* t = trace.get()) {
          if (result) {
            (*t)({Resolution::Kind::kScript, m.text, &result->Native, {}});
          } else {
            (*t)({Resolution::Kind::kScript, m.text, nullptr, result.error().Text()});
          }
        }
        if (!result) return errors::Fail(result.error());
        last = std::move(result->Native);
        return std::move(result->Text);
      });
  if (!ran) return errors::Fail(ran.error());
  switch (ran->What) {
    case Substitution::Kind::kNoMatch:
      return FillPlaceholders(call, s, budget);
    case Substitution::Kind::kWhole:
      if (auto st = budget.Charge(TextBytes(last)); !st) return errors::Fail(st.error());
      return last;
    case Substitution::Kind::kRebuilt:
      break;
  }
  // What the scripts returned is searched for placeholders like the rest.
  return FillPlaceholders(call, ran->Text, budget);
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
errors::Status ConvertString(const Call& call, json::Value& node, SizeBudget& budget) {
  const std::string& s = node.get_ref<const std::string&>();
  // "@#$" holds a "$", so this also lets through every string with a marker.
  if (!HasDelimiter(s)) return budget.Charge(s.size());
  auto filled = Parse(call, s, budget);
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
errors::Status Convert(const Call& call, json::Value& root, SizeBudget& budget) {
  if (root.is_string()) return ConvertString(call, root, budget);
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
      if (auto st = ConvertString(call, *child, budget); !st) return errors::Fail(st.error());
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

errors::Result<script::ScriptValue> Resolver::TemplateScript(const Context& ctx, std::string_view templateStr,
                                                             std::string_view variables) const {
  return RunFragment({ctx, *this, variables}, templateStr);
}

errors::Result<json::Value> Resolver::TemplateParse(const Context& ctx, std::string_view templateStr,
                                                    std::string_view variables) const {
  SizeBudget budget(options_.ConfigLimitBytes);
  return Parse({ctx, *this, variables}, templateStr, budget);
}

errors::Result<json::Value> Resolver::TemplateVariable(const Context& ctx, std::string_view templateStr,
                                                       std::string_view variables) const {
  SizeBudget budget(options_.ConfigLimitBytes);
  return FillPlaceholders({ctx, *this, variables}, templateStr, budget);
}

errors::Result<json::Value> Resolver::ConvertVariable(const Context& ctx, std::string_view variables,
                                                      json::Value config) const {
  SizeBudget budget(options_.ConfigLimitBytes);
  const VariablesIndex indexed(ctx, variables);
  if (auto st = Convert({indexed.context(), *this, variables}, config, budget); !st) return errors::Fail(st.error());
  if (const TraceFunc* trace = TraceOf(ctx)) (*trace)({Resolution::Kind::kConfiguration, {}, &config, {}});
  return config;
}

}  // namespace svc::flow
