#include "service/jsonpath/path.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/base/json_quote.h"
#include "service/base/text.h"
#include "service/jsonpath/internal/modifiers.h"
#include "service/jsonpath/internal/scan.h"

namespace svc::jsonpath {

// Where the top-level members of a valid JSON object are, by name. Its
// arrays are small (offsets of 32 bits, a table of member numbers) and
// filled once at their final size: a node-based map, or a growing table of
// whole entries, spent most of the time of building the index faulting in
// fresh memory.
struct Document::Index {
  struct Member {
    uint32_t name = 0;       // offset of the key text in the document, or entry of `unescaped`
    uint32_t length = 0;     // of the key text
    uint32_t value = 0;      // offset of the member's value
    uint32_t hash = 0;       // of the unescaped name
    bool escaped = false;    // the key is written with escapes
    bool ambiguous = false;  // on the first member of a name: it is escaped and a later one is
                             // not (see FindTopMember)
  };

  // Documents this long or longer are not indexed.
  static constexpr size_t kMaxText = UINT32_MAX;

  explicit Index(std::string_view text) : doc(text) {}

  std::string_view Name(const Member& m) const {
    return m.escaped ? std::string_view(unescaped[m.name]) : doc.substr(m.name, m.length);
  }
  static uint32_t Hash(std::string_view name) { return uint32_t(std::hash<std::string_view>()(name)); }

  // Position in the table of `name`'s slot, or of the free slot where it
  // belongs.
  size_t SlotOf(std::string_view name, uint32_t hash) const {
    const size_t mask = table.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      if (table[i] == 0) return i;
      const Member& m = members[table[i] - 1];
      if (m.hash == hash && Name(m) == name) return i;
    }
  }
  // The first member of the name, or null.
  const Member* Find(std::string_view name) const {
    const uint32_t slot = table[SlotOf(name, Hash(name))];
    return slot == 0 ? nullptr : &members[slot - 1];
  }
  // Makes the table over all the members, the first of each name winning.
  void MakeTable() {
    size_t size = 64;
    while (size < 2 * members.size()) size *= 2;
    table.assign(size, 0);
    for (size_t k = 0; k < members.size(); ++k) {
      const Member& m = members[k];
      uint32_t& slot = table[SlotOf(Name(m), m.hash)];
      if (slot == 0) {
        slot = uint32_t(k + 1);
      } else if (Member& first = members[slot - 1]; first.escaped && !m.escaped) {
        first.ambiguous = true;
      }
    }
  }

  std::string_view doc;
  std::vector<Member> members;        // in the order of the text
  std::vector<uint32_t> table;        // member number + 1, or 0 (free); a power of two in size, at most half full
  std::deque<std::string> unescaped;  // the names of keys written with escapes
};

// Builds Results from inside the engine.
struct ResultAccess {
  static Result View(Kind kind, std::string_view raw) {
    Result r;
    r.exists_ = true;
    r.kind_ = kind;
    r.view_ = raw;
    return r;
  }
  static Result Owned(Kind kind, std::string raw) {
    Result r;
    r.exists_ = true;
    r.kind_ = kind;
    r.own_ = std::move(raw);
    r.owned_ = true;
    return r;
  }
  static void SetNum(Result& r, double num) { r.num_ = num; }
  static void SetStr(Result& r, std::string str) {
    r.str_ = std::move(str);
    r.strOwned_ = true;
  }
  // Copies the raw text into the Result, so that it no longer depends on the
  // text it was found in.
  static void MakeOwned(Result& r) {
    if (r.owned_) return;
    r.own_.assign(r.view_);
    r.view_ = {};
    r.owned_ = true;
  }
  static void SetFault(Result& r, Fault f) { r.fault_ = f; }
};

namespace {

using A = ResultAccess;
using scan::kBad;
using scan::SkipSpace;

struct Ctx {
  int depth = 0;
  Fault fault = Fault::kNone;
  void Fail(Fault f) {
    // The first fault stays; later ones, often consequences of it, do not replace it.
    if (fault == Fault::kNone) fault = f;
  }
};

// Counts one level of sub-path evaluation for as long as it lives.
class DepthGuard {
 public:
  // The count goes up before the test, so kMaxEvalDepth nested evaluations are allowed and the
  // next one is refused. The destructor takes the level back on every way out of Eval.
  explicit DepthGuard(Ctx& ctx) : ctx_(ctx) { ++ctx_.depth; }
  ~DepthGuard() { --ctx_.depth; }
  bool exceeded() const { return ctx_.depth > kMaxEvalDepth; }

 private:
  Ctx& ctx_;
};

double ParseNumber(std::string_view s) {
  // from_chars does not accept a leading plus. Text that does not start with a number leaves d at
  // 0, so #(n>abc) compares n with 0.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

// The value that starts at s[v], as a slice of s.
Result ValueAt(std::string_view s, size_t v, Ctx& ctx) {
  if (v >= s.size()) {
    ctx.Fail(Fault::kMalformed);
    return {};
  }
  const char c = s[v];
  if (c == '"') {
    bool escaped = false;
    const size_t e = scan::StringEnd(s, v + 1, &escaped);
    if (e == kBad) {
      ctx.Fail(Fault::kMalformed);
      return {};
    }
    // The raw text keeps the quotes. The content is decoded into str_ when a backslash was seen;
    // otherwise str() takes it from the raw text without a copy.
    Result r = A::View(Kind::kString, s.substr(v, e + 1 - v));
    if (escaped) {
      std::string str;
      scan::AppendUnescaped(str, s.substr(v + 1, e - v - 1));
      A::SetStr(r, std::move(str));
    }
    return r;
  }
  if (c == '{' || c == '[') {
    const size_t e = scan::ContainerEnd(s, v);
    if (e == kBad) {
      ctx.Fail(Fault::kMalformed);
      return {};
    }
    return A::View(Kind::kJson, s.substr(v, e - v));
  }
  const size_t e = scan::ScalarEnd(s, v);
  const std::string_view raw = s.substr(v, e - v);
  if (c == '-' || (c >= '0' && c <= '9')) {
    Result r = A::View(Kind::kNumber, raw);
    A::SetNum(r, ParseNumber(raw));
    return r;
  }
  if (raw == "true") return A::View(Kind::kTrue, raw);
  if (raw == "false") return A::View(Kind::kFalse, raw);
  if (raw == "null") return A::View(Kind::kNull, raw);
  ctx.Fail(Fault::kMalformed);
  return {};
}

// The value that `text` holds, as Parse describes it.
Result ParseText(std::string_view text, Ctx& ctx) {
  const size_t i = SkipSpace(text, 0);
  if (i >= text.size()) return {};
  // A container is taken up to the end of the text without a scan for its closing bracket, so
  // truncation is not noticed here and trailing text stays in the slice.
  if (text[i] == '{' || text[i] == '[') return A::View(Kind::kJson, text.substr(i));
  return ValueAt(text, i, ctx);
}

// `top`, when given, indexes the members of `json` itself (see Walk).
Result Eval(std::string_view json, std::string_view path, Ctx& ctx, const Document::Index* top = nullptr);

// Applies `pipe` to r; the outcome owns its text when r did.
Result Chain(Result r, std::string_view pipe, Ctx& ctx) {
  if (!r.exists()) return r;
  Result out = Eval(r.raw(), pipe, ctx);
  // out may be a slice of the text that r holds, and r dies when this function returns, so the
  // copy must happen here.
  if (r.synthesized()) A::MakeOwned(out);
  return out;
}

// True when s (which follows a ".") starts a component that acts on the
// value so far instead of naming a key: a modifier or a multipath.
bool StartsDotPiper(std::string_view s) {
  // In "a.@reverse" the second component is a modifier, while in "a.@home" it is a key, because
  // IsKnown does not list home.
  if (s.empty()) return false;
  if (s[0] == '[' || s[0] == '{') return true;
  if (s[0] != '@') return false;
  size_t i = 1;
  while (i < s.size() && s[i] != '.' && s[i] != '|' && s[i] != ':') ++i;
  return modifiers::IsKnown(s.substr(1, i - 1));
}

// Splits a path at its first "|" that is not escaped, quoted or inside
// brackets: (left, right, found).
struct PipeSplit {
  std::string_view left;
  std::string_view right;
  bool found = false;
};
// For #(b=="x|y")#.c|d the left part is #(b=="x|y")#.c and the right part is d. Quotes matter
// inside brackets only; elsewhere a quote is an ordinary character of a key.
PipeSplit SplitPipe(std::string_view path) {
  int depth = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"' && depth > 0) {
      for (++i; i < path.size() && path[i] != '"'; ++i) {
        if (path[i] == '\\') ++i;
      }
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // A stray closing bracket in a key must not push the depth below zero, or a later pipe would
      // be missed.
      if (depth > 0) --depth;
    } else if (c == '|' && depth == 0) {
      return {path.substr(0, i), path.substr(i + 1), true};
    }
  }
  return {path, {}, false};
}

// ---- Objects ----------------------------------------------------------------

// The first component of a path applied to an object.
struct ObjectStep {
  std::string_view part;  // as written, escapes kept
  std::string name;       // part without its escapes, when it has some
  bool escaped = false;
  bool wild = false;
  bool more = false;  // rest follows after "."
  std::string_view rest;
  bool piped = false;  // pipe follows after "|" (or a modifier/multipath after ".")
  std::string_view pipe;

  std::string_view Key() const { return escaped ? std::string_view(name) : part; }
};

// For a\.b.c|d the part is a\.b, the name a.b and the rest c|d: scanning stops at the first plain
// dot or pipe, and what follows is left for the next step.
void ParseObjectStep(std::string_view path, ObjectStep& st) {
  size_t i = 0;
  st.part = path;
  for (; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\') {
      st.escaped = true;
      // Skipping the escaped character keeps \* from making the part wild and \. from ending it.
      ++i;
    } else if (c == '*' || c == '?') {
      st.wild = true;
    } else if (c == '|') {
      st.part = path.substr(0, i);
      st.piped = true;
      st.pipe = path.substr(i + 1);
      break;
    } else if (c == '.') {
      st.part = path.substr(0, i);
      const std::string_view rest = path.substr(i + 1);
      if (StartsDotPiper(rest)) {
        st.piped = true;
        st.pipe = rest;
      } else {
        st.more = true;
        st.rest = rest;
      }
      break;
    }
  }
  // A wildcard part keeps its backslashes, because WildcardMatch interprets them itself.
  if (st.escaped && !st.wild) {
    for (size_t k = 0; k < st.part.size(); ++k) {
      if (st.part[k] == '\\' && k + 1 < st.part.size()) ++k;
      st.name.push_back(st.part[k]);
    }
  }
}

// i is just after "{". Returns the position of the value of the first member
// that matches, or kBad (not found, or malformed with a fault recorded).
size_t FindMember(std::string_view s, size_t i, const ObjectStep& st, Ctx& ctx) {
  const size_t n = s.size();
  const std::string_view wanted = st.Key();
  if (!st.wild) {
    bool sure = false;
    // The quick search wants the position of the brace, hence i - 1. Its kBad is final when sure
    // is set; in the other cases the walk below repeats the search member by member.
    const size_t v = scan::MemberValue(s, i - 1, wanted, &sure);
    if (v != kBad) {
      if (v < n) return v;  // else the text ends after the colon: let the walk say so
    } else if (sure) {
      return kBad;
    }
  }
  std::string scratch;
  i = SkipSpace(s, i);
  if (i < n && s[i] == '}') return kBad;
  for (;;) {
    if (i >= n || s[i] != '"') break;
    bool escaped = false;
    const size_t ke = scan::StringEnd(s, i + 1, &escaped);
    if (ke == kBad) break;
    std::string_view key = s.substr(i + 1, ke - i - 1);
    i = SkipSpace(s, ke + 1);
    if (i >= n || s[i] != ':') break;
    i = SkipSpace(s, i + 1);
    if (i >= n) break;
    if (escaped) {
      scratch.clear();
      scan::AppendUnescaped(scratch, key);
      key = scratch;
    }
    // The first match ends the walk, so duplicates after it are ignored and the rest of the object
    // is not checked.
    if (st.wild ? scan::WildcardMatch(key, st.part) : key == wanted) return i;
    const size_t e = scan::ValueEnd(s, i);
    if (e == kBad) break;
    i = SkipSpace(s, e);
    if (i >= n) break;
    if (s[i] == '}') return kBad;
    if (s[i] != ',') break;
    i = SkipSpace(s, i + 1);
  }
  // Each break above means broken syntax or a truncated object; a plain miss has already returned
  // kBad without a fault.
  ctx.Fail(Fault::kMalformed);
  return kBad;
}

// FindMember for the object that `index` describes (the whole document),
// without reading it. It gives what FindMember gives, so the names whose
// answer the index cannot tell for sure are scanned for: wildcards; names
// with a backslash or a quote, which the vector scan compares with the key
// text as written; and a name whose first member is spelled with escapes
// and a later one without, where the vector scan finds the later one and
// the member walk the first.
size_t FindTopMember(const Document::Index& index, std::string_view s, size_t i, const ObjectStep& st, Ctx& ctx) {
  const std::string_view wanted = st.Key();
  if (st.wild || wanted.empty() || wanted.find_first_of("\\\"") != std::string_view::npos) {
    return FindMember(s, i, st, ctx);
  }
  const Document::Index::Member* m = index.Find(wanted);
  if (m == nullptr) return kBad;
  if (m->ambiguous) return FindMember(s, i, st, ctx);
  return m->value;
}

// ---- Arrays -----------------------------------------------------------------

struct Query {
  enum class Op { kExists, kEq, kNe, kLt, kLe, kGt, kGe, kMatch, kNoMatch };
  std::string_view path;
  Op op = Op::kExists;
  std::string value;  // quotes removed, escapes decoded
  // "~value": the member's truthiness is compared with the value's, as
  // booleans; a missing member takes part (it is falsy).
  bool byTruth = false;
  bool truth = false;  // the value's truthiness
  bool all = false;
};

// True, a non-zero number, or a string that reads as a boolean true.
bool Truthy(const Result& r) {
  switch (r.kind()) {
    case Kind::kTrue:
      return true;
    case Kind::kNumber:
      return r.num() != 0;
    case Kind::kString: {
      const std::string_view s = r.str();
      return s == "1" || base::EqualFoldAscii(s, "t") || base::EqualFoldAscii(s, "true");
    }
    default:
      return false;
  }
}

// The first component of a path applied to an array.
struct ArrayStep {
  // kNothing remains for a component that is neither an index nor an operation, such as a key
  // applied to an array; ArrayOperation then returns no result and records no fault.
  enum class Op { kNothing, kIndex, kCount, kEach, kQuery };
  Op op = Op::kNothing;
  size_t index = 0;
  std::string_view each;  // kEach: the path applied to each element
  Query query;
  bool more = false;
  std::string_view rest;
  bool piped = false;
  std::string_view pipe;
};

// path starts with "#(" or "#[". Sets *end just past the closing bracket.
bool ParseQuery(std::string_view path, Query& q, size_t* end) {
  const size_t n = path.size();
  size_t i = 2;
  size_t opAt = 0;
  int depth = 1;
  bool valueEscaped = false;
  for (; i < n; ++i) {
    const char c = path[i];
    if (depth == 1 && opAt == 0 && (c == '!' || c == '=' || c == '<' || c == '>' || c == '%')) {
      opAt = i;
      continue;
    }
    if (c == '\\') {
      ++i;
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      if (--depth == 0) break;
    } else if (c == '"') {
      for (++i; i < n && path[i] != '"'; ++i) {
        if (path[i] == '\\') {
          valueEscaped = true;
          ++i;
        }
      }
    }
  }
  if (i >= n) return false;
  *end = i + 1;
  if (opAt == 0) {
    q.path = base::TrimControlAndSpace(path.substr(2, i - 2));
    q.op = Query::Op::kExists;
    return true;
  }
  q.path = base::TrimControlAndSpace(path.substr(2, opAt - 2));
  std::string_view v = base::TrimControlAndSpace(path.substr(opAt, i - opAt));
  using Op = Query::Op;
  auto starts = [&](std::string_view p) { return v.substr(0, p.size()) == p; };
  size_t opLen = 1;
  if (starts("==")) {
    q.op = Op::kEq, opLen = 2;
  } else if (starts("!=")) {
    q.op = Op::kNe, opLen = 2;
  } else if (starts("!%")) {
    q.op = Op::kNoMatch, opLen = 2;
  } else if (starts("<=")) {
    q.op = Op::kLe, opLen = 2;
  } else if (starts(">=")) {
    q.op = Op::kGe, opLen = 2;
  } else if (starts("<")) {
    q.op = Op::kLt;
  } else if (starts(">")) {
    q.op = Op::kGt;
  } else if (starts("=")) {
    q.op = Op::kEq;
  } else if (starts("%")) {
    q.op = Op::kMatch;
  } else {
    return false;
  }
  v = base::TrimControlAndSpace(v.substr(opLen));
  if (!v.empty() && v.front() == '~') {
    // Read like a member value: true, a number, a quoted string, ...
    Ctx scratch;
    q.byTruth = true;
    q.truth = Truthy(ParseText(base::TrimControlAndSpace(v.substr(1)), scratch));
    return true;
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    if (valueEscaped) {
      scan::AppendUnescaped(q.value, v);
      return true;
    }
  }
  q.value.assign(v);
  return true;
}

bool ParseArrayStep(std::string_view path, ArrayStep& st) {
  using Op = ArrayStep::Op;
  size_t i = 0;
  if (path.size() >= 2 && path[0] == '#') {
    if (path[1] == '.') {
      st.op = Op::kEach;
      // The whole remainder goes along, pipes included; ArrayOperation separates the part for each
      // element from the part for the collected array.
      st.each = path.substr(2);
      return true;
    }
    if (path[1] == '(' || path[1] == '[') {
      if (!ParseQuery(path, st.query, &i)) return false;
      if (i < path.size() && path[i] == '#') {
        st.query.all = true;
        ++i;
      }
      // After the bracket, and the # that asks for all matches, the path must end or go on with a
      // dot or pipe; #(a)b is refused.
      if (i < path.size() && path[i] != '.' && path[i] != '|') return false;
      st.op = Op::kQuery;
    }
  }
  size_t j = i;
  while (j < path.size() && path[j] != '.' && path[j] != '|') {
    if (path[j] == '\\') ++j;
    ++j;
  }
  if (j > path.size()) j = path.size();
  if (st.op != Op::kQuery) {
    const std::string_view part = path.substr(0, j);
    if (part == "#") {
      st.op = Op::kCount;
    } else if (!part.empty() && part.size() <= 18 && part.find_first_not_of("0123456789") == std::string_view::npos) {
      // Eighteen digits at most fit a 64-bit size_t, so from_chars cannot overflow there; longer
      // numbers stay kNothing.
      st.op = Op::kIndex;
      std::from_chars(part.data(), part.data() + part.size(), st.index);
    }
  }
  if (j < path.size()) {
    if (path[j] == '|') {
      st.piped = true;
      st.pipe = path.substr(j + 1);
    } else {
      const std::string_view rest = path.substr(j + 1);
      // After an index, ".@reverse" acts as a pipe. After a query it stays in rest, so
      // #(a)#.@reverse works on each match and #(a)#|@reverse on the array of matches.
      if (st.op == Op::kIndex && StartsDotPiper(rest)) {
        st.piped = true;
        st.pipe = rest;
      } else {
        st.more = true;
        st.rest = rest;
      }
    }
  }
  return true;
}

// Calls fn(begin, end) for every element of the array whose "[" is just
// before i, until fn returns false. Returns false (with a fault recorded)
// when the array is malformed.
template <class Fn>
bool ForEachElement(std::string_view s, size_t i, Ctx& ctx, Fn&& fn) {
  const size_t n = s.size();
  i = SkipSpace(s, i);
  if (i < n && s[i] == ']') return true;
  for (;;) {
    const size_t e = scan::ValueEnd(s, i);
    if (e == kBad) break;
    // A callback that stops early has what it needs, so this counts as success and the remaining
    // elements are not checked.
    if (!fn(i, e)) return true;
    i = SkipSpace(s, e);
    if (i >= n) break;
    if (s[i] == ']') return true;
    if (s[i] != ',') break;
    i = SkipSpace(s, i + 1);
  }
  ctx.Fail(Fault::kMalformed);
  return false;
}

// Position of element `index` of the array whose "[" is just before i, or
// kBad.
size_t FindElement(std::string_view s, size_t i, size_t index, Ctx& ctx) {
  const size_t n = s.size();
  i = SkipSpace(s, i);
  if (i < n && s[i] == ']') return kBad;
  for (size_t k = 0;; ++k) {
    if (i >= n) break;
    if (k == index) return i;
    const size_t e = scan::ValueEnd(s, i);
    if (e == kBad) break;
    i = SkipSpace(s, e);
    if (i >= n) break;
    // An index past the last element is a miss, not a fault.
    if (s[i] == ']') return kBad;
    if (s[i] != ',') break;
    i = SkipSpace(s, i + 1);
  }
  ctx.Fail(Fault::kMalformed);
  return kBad;
}

// The six comparisons of two values of one type; nothing for the other
// operators. Booleans compare with false < true.
template <class T>
std::optional<bool> Compare(Query::Op op, const T& have, const T& want) {
  using Op = Query::Op;
  switch (op) {
    case Op::kEq:
      return have == want;
    case Op::kNe:
      return have != want;
    case Op::kLt:
      return have < want;
    case Op::kLe:
      return have <= want;
    case Op::kGt:
      return have > want;
    case Op::kGe:
      return have >= want;
    default:
      return std::nullopt;
  }
}

bool QueryMatches(const Query& q, const Result& v) {
  using Op = Query::Op;
  if (q.byTruth) return Compare(q.op, Truthy(v), q.truth).value_or(false);
  if (!v.exists()) return false;
  if (q.op == Op::kExists) return true;
  const std::string& w = q.value;
  switch (v.kind()) {
    case Kind::kString: {
      const std::string_view s = v.str();
      if (auto compared = Compare(q.op, s, std::string_view(w))) return *compared;
      switch (q.op) {
        case Op::kMatch:
          return scan::WildcardMatch(s, w);
        case Op::kNoMatch:
          return !scan::WildcardMatch(s, w);
        default:
          return false;
      }
    }
    case Kind::kNumber: {
      const double d = v.num();
      return Compare(q.op, d, ParseNumber(w)).value_or(false);
    }
    case Kind::kTrue:
      switch (q.op) {
        case Op::kEq:
          return w == "true";
        case Op::kNe:
          return w != "true";
        case Op::kGt:
          return w == "false";
        case Op::kGe:
          return true;
        default:
          return false;
      }
    case Kind::kFalse:
      switch (q.op) {
        case Op::kEq:
          return w == "false";
        case Op::kNe:
          return w != "false";
        case Op::kLt:
          return w == "true";
        case Op::kLe:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

Result FinishPipe(Result r, const std::string_view pipe, bool piped, Ctx& ctx) {
  if (piped) return Chain(std::move(r), pipe, ctx);
  return r;
}

// Counting, "#.path" and queries on the array whose "[" is just before i.
Result ArrayOperation(std::string_view s, size_t i, const ArrayStep& st, Ctx& ctx) {
  using Op = ArrayStep::Op;
  if (st.op == Op::kCount) {
    size_t count = 0;
    if (!ForEachElement(s, i, ctx, [&](size_t, size_t) { return ++count, true; })) return {};
    Result r = A::Owned(Kind::kNumber, std::to_string(count));
    A::SetNum(r, double(count));
    return FinishPipe(std::move(r), st.pipe, st.piped, ctx);
  }
  if (st.op == Op::kEach) {
    const PipeSplit split = SplitPipe(st.each);
    std::string out = "[";
    bool first = true;
    const bool ok = ForEachElement(s, i, ctx, [&](size_t b, size_t e) {
      const Result r = Eval(s.substr(b, e - b), split.left, ctx);
      if (r.exists()) {
        if (!first) out.push_back(',');
        first = false;
        out.append(r.raw());
      }
      return true;
    });
    if (!ok) return {};
    out.push_back(']');
    return FinishPipe(A::Owned(Kind::kJson, std::move(out)), split.right, split.found, ctx);
  }
  if (st.op != Op::kQuery) return {};

  const Query& q = st.query;
  const PipeSplit split = q.all && st.more ? SplitPipe(st.rest) : PipeSplit{st.rest, {}, false};
  std::string out;
  Result single;
  bool found = false;
  const bool ok = ForEachElement(s, i, ctx, [&](size_t b, size_t e) {
    // The element's extent is known already: no second scan for containers.
    const Result element = s[b] == '{' || s[b] == '[' ? A::View(Kind::kJson, s.substr(b, e - b)) : ValueAt(s, b, ctx);
    bool match;
    if (element.kind() == Kind::kJson) {
      match = QueryMatches(q, Eval(element.raw(), q.path, ctx));
    } else {
      // A scalar has no members: with a path, the member is missing.
      match = QueryMatches(q, q.path.empty() ? element : Result{});
    }
    if (!match) return true;
    Result picked = st.more ? Eval(s.substr(b, e - b), split.left, ctx) : element;
    if (!q.all) {
      single = std::move(picked);
      found = true;
      return false;
    }
    if (picked.exists()) {
      out.push_back(out.empty() ? '[' : ',');
      out.append(picked.raw());
    }
    return true;
  });
  if (!ok) return {};
  if (!q.all) {
    if (!found) return {};
    return FinishPipe(std::move(single), st.pipe, st.piped, ctx);
  }
  out.append(out.empty() ? "[]" : "]");
  Result r = A::Owned(Kind::kJson, std::move(out));
  if (split.found) r = Chain(std::move(r), split.right, ctx);
  return FinishPipe(std::move(r), st.pipe, st.piped, ctx);
}

// ---- Plain walk -------------------------------------------------------------

// Follows keys and indexes down the document without recursion; hands the
// other array operations to ArrayOperation. `top`, when given, indexes the
// members of the document itself.
Result Walk(std::string_view s, std::string_view path, Ctx& ctx, const Document::Index* top = nullptr) {
  size_t pos = SkipSpace(s, 0);
  for (;;) {
    if (pos >= s.size()) return {};
    size_t v;
    bool more, piped;
    std::string_view rest, pipe;
    if (s[pos] == '{') {
      ObjectStep st;
      ParseObjectStep(path, st);
      v = top != nullptr ? FindTopMember(*top, s, pos + 1, st, ctx) : FindMember(s, pos + 1, st, ctx);
      more = st.more, piped = st.piped, rest = st.rest, pipe = st.pipe;
    } else if (s[pos] == '[') {
      ArrayStep st;
      if (!ParseArrayStep(path, st)) {
        ctx.Fail(Fault::kMalformed);
        return {};
      }
      if (st.op != ArrayStep::Op::kIndex) return ArrayOperation(s, pos + 1, st, ctx);
      v = FindElement(s, pos + 1, st.index, ctx);
      more = st.more, piped = st.piped, rest = st.rest, pipe = st.pipe;
    } else {
      return {};
    }
    top = nullptr;
    if (v == kBad) return {};
    if (more) {
      if (s[v] != '{' && s[v] != '[') return {};
      pos = v;
      path = rest;
      continue;
    }
    return FinishPipe(ValueAt(s, v, ctx), pipe, piped, ctx);
  }
}

// ---- Modifiers and multipaths -----------------------------------------------

std::optional<Result> TryModifier(std::string_view json, std::string_view path, Ctx& ctx) {
  size_t i = 1;
  while (i < path.size() && path[i] != ':' && path[i] != '|' && path[i] != '.') ++i;
  const std::string_view name = path.substr(1, i - 1);
  // An unknown name is no error: Eval then hands the path to Walk, which takes it as a key.
  if (!modifiers::IsKnown(name)) return std::nullopt;
  std::string_view rest = path.substr(i);
  std::string_view args;
  if (!rest.empty() && rest[0] == ':') {
    const std::string_view after = rest.substr(1);
    rest = {};
    if (!after.empty()) {
      if (after[0] == '{' || after[0] == '[' || after[0] == '"') {
        // A JSON argument ends where its value ends, so it may hold dots and pipes:
        // @pretty:{"width":40}|a leaves |a. Other arguments run to the next pipe, dots included.
        size_t e = scan::ValueEnd(after, 0);
        if (e == kBad) e = after.size();
        args = after.substr(0, e);
        rest = after.substr(e);
      } else {
        const size_t bar = after.find('|');
        args = after.substr(0, bar);
        if (bar != std::string_view::npos) rest = after.substr(bar);
      }
    }
  }
  modifiers::Output out;
  if (!modifiers::Apply(name, json, args, out)) {
    ctx.Fail(Fault::kMalformed);
    return Result{};
  }
  Result r;
  if (!rest.empty() && (rest[0] == '|' || rest[0] == '.')) {
    r = Eval(out.text(), rest.substr(1), ctx);
  } else {
    const std::string_view text = out.text();
    r = ParseText(text.substr(std::min(out.decoration, text.size())), ctx);
    if (out.decoration > 0 && r.exists()) {
      // The value keeps its decoration in the raw text.
      Result whole = A::Owned(r.kind(), std::string(text));
      A::SetNum(whole, r.num());
      if (r.kind() == Kind::kString) A::SetStr(whole, std::string(r.str()));
      r = std::move(whole);
    }
  }
  // out dies with this function, so a result that may point into its text must take a copy first.
  // Views of the input pass through uncopied.
  if (out.is_owned) A::MakeOwned(r);
  return r;
}

struct Selector {
  std::string_view name;
  std::string_view path;
};

// path starts with "[" or "{". Fills the comma-separated selectors and the
// text after the closing bracket.
bool ParseSelectors(std::string_view path, std::vector<Selector>& sels, std::string_view& remain) {
  // Scanning starts at 1, after the bracket, so 0 can mean that no modifier or colon was seen. For
  // {x:a.b,c} the selectors are x with a.b, and c without a name.
  size_t modifier = 0, colon = 0, start = 1;
  int depth = 1;
  auto push = [&](size_t i) {
    if (colon == 0) {
      sels.push_back({{}, path.substr(start, i - start)});
    } else {
      sels.push_back({path.substr(start, colon - start), path.substr(colon + 1, i - colon - 1)});
    }
    colon = 0;
    modifier = 0;
    start = i + 1;
  };
  for (size_t i = 1; i < path.size(); ++i) {
    switch (path[i]) {
      case '\\':
        ++i;
        break;
      case '@':
        if (modifier == 0 &&
            (i == start || path[i - 1] == '.' || path[i - 1] == '|' || (colon != 0 && i == colon + 1))) {
          modifier = i;
        }
        break;
      case ':':
        // After a modifier, a colon introduces its argument, as in {@pretty:{"width":9}}, and does
        // not end a name.
        if (modifier == 0 && colon == 0 && depth == 1) colon = i;
        break;
      case ',':
        if (depth == 1) push(i);
        break;
      case '"':
        for (++i; i < path.size() && path[i] != '"'; ++i) {
          if (path[i] == '\\') ++i;
        }
        break;
      case '[':
      case '(':
      case '{':
        ++depth;
        break;
      case ']':
      case ')':
      case '}':
        if (--depth == 0) {
          push(i);
          remain = path.substr(i + 1);
          return true;
        }
        break;
    }
  }
  return false;
}

// The key under which a multipath object stores the result of `path` when no
// name is given: the path's last component, unescaped.
std::string NameOfLast(std::string_view path) {
  // For a.b\.c this gives b.c. Dots inside a query split it too: #(a.b==1) leaves b==1), and its
  // bracket turns the name into "_".
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      ++i;
    } else if (path[i] == '.' || path[i] == '|') {
      start = i + 1;
    }
  }
  const std::string_view last = path.substr(std::min(start, path.size()));
  // A count or a query names nothing; "#" elsewhere in a key is ordinary.
  if (last == "#" || last.starts_with("#(") || last.starts_with("#[")) return "_";
  std::string name;
  for (size_t i = 0; i < last.size(); ++i) {
    const char c = last[i];
    if (uint8_t(c) < ' ') return "_";
    switch (c) {
      case '[':
      case ']':
      case '{':
      case '}':
      case '(':
      case ')':
      case '|':
        return "_";
      case '\\':
        if (i + 1 < last.size()) ++i;
        break;
      default:
        break;
    }
    name.push_back(last[i]);
  }
  return name;
}

std::optional<Result> TryMultipath(std::string_view json, std::string_view path, Ctx& ctx) {
  std::vector<Selector> sels;
  std::string_view remain;
  if (!ParseSelectors(path, sels, remain)) return std::nullopt;
  // Other text right after the bracket means this is no multipath, and Eval falls back to Walk
  // with the whole path.
  if (!remain.empty() && remain[0] != '|' && remain[0] != '.') return std::nullopt;
  const bool object = path[0] == '{';
  std::string out(1, path[0]);
  bool first = true;
  for (const Selector& sel : sels) {
    const Result r = Eval(json, sel.path, ctx);
    // A selector without a result is dropped, name and all, so the array form can come out shorter
    // than its list.
    if (!r.exists()) continue;
    if (!first) out.push_back(',');
    first = false;
    if (object) {
      // A name that is already a valid JSON string is copied, escapes included; quoting it again
      // would make its quotes part of the key.
      if (!sel.name.empty() && sel.name[0] == '"' && scan::ValidJson(sel.name)) {
        out.append(sel.name);
      } else if (!sel.name.empty()) {
        // A name is written back byte for byte, even where it is not UTF-8.
        base::AppendJsonQuoted(out, sel.name, base::InvalidUtf8::kKeep);
      } else {
        base::AppendJsonQuoted(out, NameOfLast(sel.path), base::InvalidUtf8::kKeep);
      }
      out.push_back(':');
    }
    out.append(r.raw());
  }
  out.push_back(object ? '}' : ']');
  Result r = A::Owned(Kind::kJson, std::move(out));
  if (!remain.empty()) return Chain(std::move(r), remain.substr(1), ctx);
  return r;
}

Result Eval(std::string_view json, std::string_view path, Ctx& ctx, const Document::Index* top) {
  DepthGuard guard(ctx);
  if (guard.exceeded()) {
    ctx.Fail(Fault::kTooDeep);
    return {};
  }
  if (path.size() > 1) {
    if (path[0] == '@') {
      if (std::optional<Result> r = TryModifier(json, path, ctx)) return std::move(*r);
    } else if (path[0] == '[' || path[0] == '{') {
      if (std::optional<Result> r = TryMultipath(json, path, ctx)) return std::move(*r);
    }
  }
  return Walk(json, path, ctx, top);
}

Result Finish(Result r, const Ctx& ctx) {
  // The fault belongs to the whole call, so a result can exist and still carry one, for example
  // when one sub-path of a multipath failed and another did not.
  A::SetFault(r, ctx.fault);
  return r;
}

}  // namespace

std::string_view Result::str() const {
  if (kind_ != Kind::kString) return {};
  if (strOwned_) return str_;
  const std::string_view r = raw();
  return r.size() >= 2 ? r.substr(1, r.size() - 2) : std::string_view();
}

Result Result::Get(std::string_view path) const {
  if (!exists_) return Result{};
  Ctx ctx;
  Result r = Eval(raw(), path, ctx);
  // r may point into the text this Result owns; the copy lets it outlive this Result.
  if (owned_) A::MakeOwned(r);
  return Finish(std::move(r), ctx);
}

Result Get(std::string_view json, std::string_view path) {
  Ctx ctx;
  // Unless new text was made, the result points into json, which must then outlive it.
  Result r = Eval(json, path, ctx);
  return Finish(std::move(r), ctx);
}

// A container is accepted on its first character, so Valid is the function that checks the text as
// a whole.
Result Parse(std::string_view json) {
  Ctx ctx;
  Result r = ParseText(json, ctx);
  return Finish(std::move(r), ctx);
}

bool Valid(std::string_view json) { return scan::ValidJson(json); }

namespace {

// The index of `json`, or null when it is not a valid JSON object.
std::unique_ptr<Document::Index> BuildIndex(std::string_view s) {
  // Validity is what makes the index answer as the scans do: on damaged
  // text the vector scan and the member walk may disagree on where the
  // keys are.
  if (s.size() >= Document::Index::kMaxText || !scan::ValidJson(s)) return nullptr;
  size_t i = SkipSpace(s, 0);
  if (s[i] != '{') return nullptr;
  auto index = std::make_unique<Document::Index>(s);
  i = SkipSpace(s, i + 1);
  for (; s[i] != '}'; i = SkipSpace(s, i + 1) /* past the comma */) {
    bool escaped = false;
    const size_t keyEnd = scan::StringEnd(s, i + 1, &escaped);
    Document::Index::Member m;
    m.escaped = escaped;
    m.length = uint32_t(keyEnd - i - 1);
    std::string_view name = s.substr(i + 1, m.length);
    if (escaped) {
      std::string& plain = index->unescaped.emplace_back();
      scan::AppendUnescaped(plain, name);
      name = plain;
      m.name = uint32_t(index->unescaped.size() - 1);
    } else {
      m.name = uint32_t(i + 1);
    }
    m.hash = Document::Index::Hash(name);
    i = SkipSpace(s, SkipSpace(s, keyEnd + 1) + 1);  // past the colon
    m.value = uint32_t(i);
    index->members.push_back(m);
    i = SkipSpace(s, scan::ValueEnd(s, i));
    if (s[i] == '}') break;
  }
  index->MakeTable();
  return index;
}

}  // namespace

void Document::Free::operator()(Index* index) const { delete index; }

Result Document::Get(std::string_view path) {
  Ctx ctx;
  Result r = Eval(json_, path, ctx, index_.get());
  if (index_ == nullptr && indexable_) Account(r);
  return Finish(std::move(r), ctx);
}

void Document::Account(const Result& r) {
  // What the look-up read: up to the end of the value found, or all of it.
  size_t read = json_.size();
  const std::string_view raw = r.raw();
  const std::less<const char*> before;
  if (r.exists() && !r.synthesized() && !before(raw.data(), json_.data()) &&
      !before(json_.data() + json_.size(), raw.data() + raw.size())) {
    read = size_t(raw.data() + raw.size() - json_.data());
  }
  scanned_ += read;
  if (scanned_ / kScansBeforeIndex < json_.size()) return;
  index_.reset(BuildIndex(json_).release());
  indexable_ = index_ != nullptr;
}

}  // namespace svc::jsonpath
