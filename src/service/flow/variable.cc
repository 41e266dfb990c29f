/*
 * Resolves the name inside one placeholder to a VariableResult. GetVariableVal tries the process
 * variables first; a name they lack goes on to FindExtra if it holds "#$", which answers from the
 * clock, a system variable or a platform record. Both platform branches need the project id found
 * in the variables themselves, and pass through LookUpContext before their request. What they
 * fetch is written as JSON text and read back by path, so its values take the same form as those
 * of the variables. A VariablesIndex higher up the context chain changes how the variables are
 * searched, not what is found.
 */
#include "service/flow/variable.h"

#include <fmt/format.h>

#include <any>
#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include "service/flow/start_by.h"
#include "service/flow/text_form.h"

namespace svc::flow {

namespace {

using errors::Fail;

// The key of the variables' Document in a context.
const int kVariablesKey = 0;

// The Document of `variables` that ctx carries, or null.
jsonpath::Document* DocumentOf(const Context& ctx, std::string_view variables) {
  const std::any* value = ctx.Value(&kVariablesKey);
  if (value == nullptr) return nullptr;
  // The cast must name exactly the type that Attach stores, a Document pointer; any other type
  // would make it throw.
  jsonpath::Document* document = std::any_cast<jsonpath::Document*>(*value);
  const std::string_view text = document->text();
  // Compares address and length, not bytes, so the check costs the same for variables of any size.
  // An equal text held elsewhere does not match and is scanned instead.
  return text.data() == variables.data() && text.size() == variables.size() ? document : nullptr;
}

// `path` in the process variables, through the context's Document of them
// when it carries one.
jsonpath::Result LookUp(const Context& ctx, std::string_view variables, std::string_view path) {
  // The same bound as in VariablesIndex's constructor: below it no Document was attached, so
  // searching the context would be wasted.
  if (variables.size() >= VariablesIndex::kIndexedBytes) {
    if (jsonpath::Document* document = DocumentOf(ctx, variables)) return document->Get(path);
  }
  return jsonpath::Get(variables, path);
}

// True for "12" and "-5"; false for "", "-", "1.0" and "1e3".
bool IsIntegerLiteral(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Gives at least one part, and keeps empty ones: "a..b" becomes "a", "", "b". The parts are views
// into `s` and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Joins the parts in [from, to) with dots; an empty range gives "".
std::string Join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += parts[i];
  }
  return out;
}

VariableResult Clock(const VariableSources& sources, bool dateOnly) {
  const auto& fixed = sources.Now;
  std::time_t now = fixed ? std::chrono::system_clock::to_time_t(*fixed) : std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, dateOnly ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S", &local);
  return VariableResult::String(buf);
}

// The context of one platform look-up: not cut short by the job context's
// deadline (the API client's own time limit bounds it), and not started at
// all once the job has passed its start-by moment.
errors::Result<Context> LookUpContext(const Context& ctx) {
  // Checked while ctx still has its deadline and before a request is made, so a late job fails
  // here without reaching the platform.
  if (auto st = CheckStartBy(ctx); !st) return Fail(st.error());
  return ctx.WithoutDeadline();
}

errors::Result<VariableResult> SystemVariableValue(const Context& ctx, Lookups& lookups, const std::string& project,
                                                   std::string_view param, std::string_view uid) {
  auto ready = LookUpContext(ctx);
  if (!ready) return Fail(ready.error());
  auto list = lookups.FindSystemVariables(*ready, project, uid);
  if (!list) return Fail(fmt::format("项目[{}]查询系统变量[{}]错误,{}", project, param, list.error().Text()));
  // An empty list is an error of its own, apart from a failed query; when there are several
  // entries, the first one counts.
  if (list->empty()) return Fail(fmt::format("项目[{}]系统变量[{}]未找到", project, uid));
  auto text = json::Marshal(ToJson(list->front()));
  if (!text) return Fail(fmt::format("项目[{}]系统变量[{}]值转字节错误,{}", project, param, text.error().Text()));
  auto value = jsonpath::Get(*text, "value");
  if (!value.exists()) return Fail(fmt::format("项目[{}]系统变量[{}]变量不存在", project, param));
  return VariableResult::From(value);
}

// Needs a segment after `marker`, which FindExtra ensures. For "a.#$b.name" the marker is 1: the
// id is read at "a.#$b.id", the table at "a.#$b._tableName", and "name" is then looked up in the
// fetched record.
errors::Result<VariableResult> RecordMember(const Context& ctx, Lookups& lookups, const std::string& project,
                                            std::string_view param, std::string_view variables,
                                            const std::vector<std::string_view>& segs, size_t marker) {
  std::string prefix = Join(segs, 0, marker + 1);
  auto idResult = LookUp(ctx, variables, prefix + ".id");
  std::string id = VariableResult::From(idResult).Text();
  if (id.empty()) return Fail(fmt::format("项目[{}]变量[{}]ID变量为空", project, param));
  std::string table = VariableResult::From(LookUp(ctx, variables, prefix + "._tableName")).Text();
  if (table.empty()) return Fail(fmt::format("项目[{}]变量[{}]表名变量为空", project, param));

  // A table of another kind has no record to fetch: its members are missing.
  json::Value record = json::Value::object();
  std::optional<RecordKind> kind;
  const char* failure = nullptr;
  if (table == "node") {
    // The id is already at hand, so this member costs no request. It is returned as found, so a
    // numeric id stays a number.
    if (segs[marker + 1] == "uid") return VariableResult::From(idResult);
    kind = RecordKind::kNode;
    failure = "项目[{}]变量[{}]查询资产错误,{}";
  } else if (table == "user") {
    kind = RecordKind::kUser;
    failure = "项目[{}]变量[{}]查询用户错误,{}";
  } else if (table == "model") {
    kind = RecordKind::kModel;
    failure = "项目[{}]变量[{}]查询模型错误,{}";
  } else if (table == "department") {
    kind = RecordKind::kDepartment;
    failure = "项目[{}]变量[{}]查询部门错误,{}";
  }
  if (kind) {
    auto ready = LookUpContext(ctx);
    if (!ready) return Fail(ready.error());
    auto found = lookups.FindRecord(*ready, *kind, project, id);
    // The format is chosen at run time, hence fmt::runtime: each `failure` text must take exactly
    // these three arguments, as no compile-time check covers it.
    if (!found) return Fail(fmt::format(fmt::runtime(failure), project, param, found.error().Text()));
    record = std::move(*found);
  }

  auto text = json::Marshal(record);
  if (!text) return Fail(fmt::format("项目[{}]变量[{}]查询数据转字节错误,{}", project, param, text.error().Text()));
  auto member = jsonpath::Get(*text, Join(segs, marker + 1, segs.size()));
  if (!member.exists()) return Fail(fmt::format("项目[{}]变量[{}]变量不存在", project, param));
  return VariableResult::From(member);
}

}  // namespace

VariableResult VariableResult::From(const jsonpath::Result& r) {
  VariableResult v;
  if (!r.exists()) return v;
  v.Kind = r.kind();
  v.Raw = std::string(r.raw());
  if (v.Kind == jsonpath::Kind::kString) v.Str = std::string(r.str());
  if (v.Kind == jsonpath::Kind::kNumber) v.Num = r.num();
  return v;
}

VariableResult VariableResult::String(std::string s) {
  VariableResult v;
  v.Kind = jsonpath::Kind::kString;
  // Must come before the move below, which empties `s`. The fallback is a quoted empty string, not
  // empty text, so that Exists() stays true.
  v.Raw = json::Marshal(json::Value(s)).value_or("\"\"");
  v.Str = std::move(s);
  return v;
}

std::string VariableResult::Text() const {
  switch (Kind) {
    case jsonpath::Kind::kNull:
      return "";
    case jsonpath::Kind::kFalse:
      return "false";
    case jsonpath::Kind::kTrue:
      return "true";
    case jsonpath::Kind::kNumber:
      // An integer keeps its digits as written, even beyond a double's precision:
      // 12345678901234567890 comes out whole. Other forms go through the double, so 1.50 gives
      // "1.5" and 1e3 gives "1000".
      return IsIntegerLiteral(Raw) ? Raw : PlainNumber(Num);
    case jsonpath::Kind::kString:
      return Str;
    case jsonpath::Kind::kJson:
      return Raw;
  }
  return "";
}

errors::Result<json::Value> VariableResult::Native() const {
  switch (Kind) {
    case jsonpath::Kind::kNull:
      return json::Value(nullptr);
    case jsonpath::Kind::kFalse:
      return json::Value(false);
    case jsonpath::Kind::kTrue:
      return json::Value(true);
    case jsonpath::Kind::kNumber:
      // Numbers become doubles here, so an integer above 2^53 may be rounded where Text() would
      // keep its digits.
      return json::Value(Num);
    case jsonpath::Kind::kString:
      return json::Value(Str);
    case jsonpath::Kind::kJson:
      return json::Unmarshal(Raw);
  }
  return json::Value(nullptr);
}

// Stores the address of the member document_, so the index must stay where it was built; its
// deleted copy operations ensure that.
void VariablesIndex::Attach() { child_ = parent_.WithValue(&kVariablesKey, &document_); }

errors::Result<VariableResult> GetVariableVal(const Context& ctx, const VariableSources& sources,
                                              std::string_view param, std::string_view variables) {
  auto found = LookUp(ctx, variables, param);
  // A member of the variables wins over the clock and the platform, even if its name holds "#$". A
  // present null counts as found and ends the search.
  if (found.exists()) return VariableResult::From(found);
  if (param.find("#$") == std::string_view::npos) {
    return Fail(fmt::format("变量值[{}]不存在或格式不正确", param));
  }
  return FindExtra(ctx, sources, param, variables);
}

errors::Result<VariableResult> FindExtra(const Context& ctx, const VariableSources& sources, std::string_view param,
                                         std::string_view variables) {
  if (param.starts_with("#$time")) {
    auto parts = Split(param, ',');
    // "#$time" and "#$time,date" pass; "#$timer" or "#$time.x" fails here instead of being taken
    // for a record path.
    if (parts[0] != "#$time") return Fail(std::string("系统时间变量格式不正确"));
    return Clock(sources, parts.size() > 1 && parts[1] == "date");
  }

  auto segs = Split(param, '.');
  size_t marker = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].starts_with("#$")) {
      marker = i;
      break;
    }
  }
  // With the marker last, nothing names what to fetch. Refusing it here is what makes segs[marker
  // + 1] valid in the calls below.
  if (marker + 1 == segs.size()) return Fail(fmt::format("变量[{}]配置格式不正确", param));

  std::string project = VariableResult::From(LookUp(ctx, variables, "#project")).Text();
  if (project.empty()) return Fail(std::string("项目ID变量为空"));

  if (segs[marker] == "#$systemVariable") {
    return SystemVariableValue(ctx, sources.Platform, project, param, segs[marker + 1]);
  }
  return RecordMember(ctx, sources.Platform, project, param, variables, segs, marker);
}

}  // namespace svc::flow
