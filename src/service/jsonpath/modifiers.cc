/*
 * Rewrites JSON text under a modifier's name: minifies, indents, reverses, flattens, joins or
 * validates it. Apply picks the function by name; arguments are themselves JSON text, read through
 * the path engine's Get, which in turn calls Apply when a path holds a modifier. Elements and
 * Members cut a container into raw slices of the input, and the modifiers that use them put those
 * slices together in new text without decoding the values. Input of a kind that a modifier does
 * not handle comes back as a view, so the input must outlive the Output.
 */
#include "service/jsonpath/internal/modifiers.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <vector>

#include "service/jsonpath/internal/scan.h"
#include "service/jsonpath/path.h"

namespace svc::jsonpath::modifiers {
namespace {

using scan::kBad;
using scan::SkipSpace;

// ---- Arguments --------------------------------------------------------------

bool ArgBool(std::string_view args, std::string_view key, bool fallback) {
  // Without arguments no lookup runs at all. With them, key is looked up as a path in args, and a
  // value that cannot be read as a boolean gives the fallback.
  if (args.empty()) return fallback;
  const Result r = Get(args, key);
  switch (r.kind()) {
    case Kind::kTrue:
      return true;
    case Kind::kFalse:
      return false;
    case Kind::kNumber:
      return r.num() != 0;
    case Kind::kString: {
      const std::string_view s = r.str();
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
      if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
      return fallback;
    }
    default:
      return fallback;
  }
}

std::string ArgString(std::string_view args, std::string_view key, std::string fallback) {
  if (args.empty()) return fallback;
  const Result r = Get(args, key);
  if (r.kind() == Kind::kString) return std::string(r.str());
  return fallback;
}

int ArgInt(std::string_view args, std::string_view key, int fallback) {
  if (args.empty()) return fallback;
  const Result r = Get(args, key);
  if (r.kind() == Kind::kNumber) return int(r.num());
  if (r.kind() == Kind::kString) {
    // from_chars leaves v alone when the string does not begin with a number, so "abc" yields the
    // fallback while "12px" yields 12.
    int v = fallback;
    const std::string_view s = r.str();
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  }
  return fallback;
}

// ---- Walking containers -----------------------------------------------------

struct Member {
  std::string_view key;    // raw, quotes included
  std::string_view value;  // raw
};

// Elements of the array at s[i] == '['; false when malformed.
bool Elements(std::string_view s, size_t i, std::vector<std::string_view>& out) {
  // The slices point into s and keep their inner spacing. A comma must be followed by another
  // value: for [1,] ValueEnd finds none at the bracket and the array is refused. Text after the
  // closing bracket is not looked at.
  const size_t n = s.size();
  i = SkipSpace(s, i + 1);
  if (i < n && s[i] == ']') return true;
  for (;;) {
    const size_t e = scan::ValueEnd(s, i);
    if (e == kBad) return false;
    out.push_back(s.substr(i, e - i));
    i = SkipSpace(s, e);
    if (i >= n) return false;
    if (s[i] == ']') return true;
    if (s[i] != ',') return false;
    i = SkipSpace(s, i + 1);
  }
}

// Members of the object at s[i] == '{'; *end gets the position after "}".
bool Members(std::string_view s, size_t i, std::vector<Member>& out, size_t* end = nullptr) {
  const size_t n = s.size();
  i = SkipSpace(s, i + 1);
  if (i < n && s[i] == '}') {
    if (end) *end = i + 1;
    return true;
  }
  for (;;) {
    if (i >= n || s[i] != '"') return false;
    bool escaped = false;
    const size_t ke = scan::StringEnd(s, i + 1, &escaped);
    if (ke == kBad) return false;
    const std::string_view key = s.substr(i, ke + 1 - i);
    i = SkipSpace(s, ke + 1);
    if (i >= n || s[i] != ':') return false;
    i = SkipSpace(s, i + 1);
    const size_t e = scan::ValueEnd(s, i);
    if (e == kBad) return false;
    out.push_back({key, s.substr(i, e - i)});
    i = SkipSpace(s, e);
    if (i >= n) return false;
    if (s[i] == '}') {
      if (end) *end = i + 1;
      return true;
    }
    if (s[i] != ',') return false;
    i = SkipSpace(s, i + 1);
  }
}

std::string KeyText(std::string_view rawKey) {
  std::string k;
  scan::AppendUnescaped(k, rawKey.substr(1, rawKey.size() - 2));
  return k;
}

// ---- The modifiers ----------------------------------------------------------

bool Reverse(std::string_view json, Output& out) {
  const size_t i = SkipSpace(json, 0);
  if (i < json.size() && json[i] == '[') {
    std::vector<std::string_view> items;
    if (!Elements(json, i, items)) return false;
    out.is_owned = true;
    out.owned = "[";
    // k is unsigned, so the test comes before the decrement: for three items the body sees 2, 1
    // and 0, and a comma follows the first two.
    for (size_t k = items.size(); k-- > 0;) {
      out.owned.append(items[k]);
      if (k > 0) out.owned.push_back(',');
    }
    out.owned.push_back(']');
    return true;
  }
  if (i < json.size() && json[i] == '{') {
    std::vector<Member> members;
    if (!Members(json, i, members)) return false;
    out.is_owned = true;
    out.owned = "{";
    for (size_t k = members.size(); k-- > 0;) {
      out.owned.append(members[k].key);
      out.owned.push_back(':');
      out.owned.append(members[k].value);
      if (k > 0) out.owned.push_back(',');
    }
    out.owned.push_back('}');
    return true;
  }
  out.view = json;
  return true;
}

bool Ugly(std::string_view json, Output& out) {
  out.is_owned = true;
  std::string& o = out.owned;
  o.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c == '"') {
      bool escaped = false;
      const size_t e = scan::StringEnd(json, i + 1, &escaped);
      const size_t stop = e == kBad ? json.size() : e + 1;
      o.append(json.substr(i, stop - i));
      i = stop;
    } else {
      // The cast keeps bytes above 0x7F, which would be negative where char is signed and so be
      // dropped as if they were spaces.
      if (uint8_t(c) > ' ') o.push_back(c);
      ++i;
    }
  }
  return true;
}

// Merges nested arrays into the outer one: one level, or every level when
// deep. Walks the nesting with a counter instead of recursion.
bool Flatten(std::string_view json, bool deep, Output& out) {
  const size_t n = json.size();
  size_t pos = SkipSpace(json, 0);
  if (pos >= n || json[pos] != '[') {
    out.view = json;
    return true;
  }
  // For [1,[2,[3]]] the result is [1,2,[3]], or [1,2,3] when deep. level counts the arrays entered
  // and not yet closed; without deep, an array met at level 2 is copied whole by the last branch.
  std::string o = "[";
  bool first = true;
  size_t level = 1;
  ++pos;
  for (;;) {
    pos = SkipSpace(json, pos);
    if (pos >= n) return false;
    if (json[pos] == ']') {
      ++pos;
      if (--level == 0) break;
    } else if (json[pos] == '[' && (deep || level == 1)) {
      ++level;
      ++pos;
      continue;  // the first element of the nested array (or its "]") follows
    } else {
      const size_t e = scan::ValueEnd(json, pos);
      if (e == kBad) return false;
      // The comma depends on what was written, not on the separators read, so an empty nested
      // array leaves none behind: [[],1] becomes [1].
      if (!first) o.push_back(',');
      first = false;
      o.append(json.substr(pos, e - pos));
      pos = e;
    }
    pos = SkipSpace(json, pos);
    if (pos >= n) return false;
    if (json[pos] == ',') {
      ++pos;
    } else if (json[pos] != ']') {
      return false;
    }
  }
  o.push_back(']');
  out.is_owned = true;
  out.owned = std::move(o);
  return true;
}

bool Join(std::string_view json, bool preserve, Output& out) {
  const size_t i = SkipSpace(json, 0);
  if (i >= json.size() || json[i] != '[') {
    out.view = json;
    return true;
  }
  std::vector<std::string_view> items;
  if (!Elements(json, i, items)) return false;
  std::vector<Member> merged;
  std::unordered_map<std::string, size_t> index;  // key text -> position in merged
  for (const std::string_view item : items) {
    if (item[0] != '{') continue;
    std::vector<Member> members;
    if (!Members(item, 0, members)) return false;
    for (const Member& m : members) {
      if (preserve) {
        merged.push_back(m);
        continue;
      }
      // A repeated key keeps its first position and spelling and takes the latest value:
      // [{"a":1,"b":2},{"a":3}] gives {"a":3,"b":2}, and with preserve {"a":1,"b":2,"a":3}.
      auto [it, inserted] = index.emplace(KeyText(m.key), merged.size());
      if (inserted) {
        merged.push_back(m);
      } else {
        merged[it->second].value = m.value;
      }
    }
  }
  out.is_owned = true;
  out.owned = "{";
  for (size_t k = 0; k < merged.size(); ++k) {
    if (k > 0) out.owned.push_back(',');
    out.owned.append(merged[k].key);
    out.owned.push_back(':');
    out.owned.append(merged[k].value);
  }
  out.owned.push_back('}');
  return true;
}

// Defaults for arguments that are absent. A width of zero or less turns the one-line form off.
struct PrettyOptions {
  int width = 80;
  std::string prefix;
  std::string indent = "  ";
  bool sort_keys = false;
};

// Indented output: every member and element on its own line, except arrays
// without objects that fit on what is left of the line (up to `width`
// columns), which stay on one line with ", " between elements. Works with
// an explicit stack of open containers.
class Prettifier {
 public:
  // opts and out are held by reference and must live as long as the Prettifier. json must have
  // passed ValidJson, since positions are used here without checks for kBad.
  Prettifier(std::string_view json, const PrettyOptions& opts, std::string& out)
      : json_(json), opts_(opts), out_(out) {}

  void Run() {
    out_ = opts_.prefix;
    Open(SkipSpace(json_, 0), 0);
    while (!stack_.empty()) Step();
    if (!out_.empty()) out_.push_back('\n');
  }

 private:
  static constexpr size_t kPushed = kBad - 1;

  struct Frame {
    bool object = false;
    int tabs = 0;
    size_t count = 0;
    size_t pos = 0;  // next unread position (unsorted frames)
    bool sorted = false;
    std::vector<Member> members;  // sorted frames
    size_t next = 0;
    size_t end = 0;  // position after the closing bracket, once known
  };

  void NewLine(int tabs) {
    nl_ = out_.size();
    out_.push_back('\n');
    out_.append(opts_.prefix);
    for (int k = 0; k < tabs; ++k) out_.append(opts_.indent);
  }

  // Writes the array at p on one line if it holds no object and fits in
  // `max` columns.
  bool SingleLine(size_t p, size_t max, size_t* end) {
    // The line is built apart from out_, so giving up leaves no trace in the output.
    std::string line;
    size_t level = 0;
    for (;;) {
      p = SkipSpace(json_, p);
      const char c = json_[p];
      if (c == '{') return false;
      if (c == '[') {
        line.push_back('[');
        ++level;
        ++p;
      } else if (c == ']') {
        line.push_back(']');
        ++p;
        if (--level == 0) break;
      } else if (c == ',') {
        line.append(", ");
        ++p;
      } else {
        const size_t e = scan::ValueEnd(json_, p);
        line.append(json_.substr(p, e - p));
        p = e;
      }
      if (line.size() > max) return false;
    }
    // The last bracket leaves the loop before the check above, so the length is tested once more.
    if (line.size() > max) return false;
    out_.append(line);
    *end = p;
    return true;
  }

  // Writes the value at p, or opens a frame for it. Returns the position
  // after the value, or kPushed.
  size_t Open(size_t p, int tabs) {
    const char c = json_[p];
    if (c != '{' && c != '[') {
      const size_t e = scan::ValueEnd(json_, p);
      out_.append(json_.substr(p, e - p));
      return e;
    }
    const char close = c == '{' ? '}' : ']';
    const size_t first = SkipSpace(json_, p + 1);
    if (json_[first] == close) {
      out_.push_back(c);
      out_.push_back(close);
      return first + 1;
    }
    if (c == '[' && opts_.width > 0) {
      // The line feed at nl_ counts as a column, except on the first line, which has none. With
      // width 80, one indent of two spaces and the key "a": (five bytes with its space), 8 columns
      // are used and 72 remain.
      const long max = long(opts_.width) - long(out_.size() - nl_);
      size_t end;
      if (max > 3 && SingleLine(p, size_t(max), &end)) return end;
    }
    Frame f;
    f.object = c == '{';
    f.tabs = tabs;
    f.pos = first;
    if (f.object && opts_.sort_keys) {
      f.sorted = true;
      // The end is recorded now because a sorted frame does not read its members in text order and
      // so never meets the closing bracket.
      Members(json_, p, f.members, &f.end);
      // Keys are compared decoded; the stable sort keeps equal keys in their order in the text.
      std::stable_sort(f.members.begin(), f.members.end(),
                       [](const Member& a, const Member& b) { return KeyText(a.key) < KeyText(b.key); });
    }
    out_.push_back(c);
    stack_.push_back(std::move(f));
    return kPushed;
  }

  void Step() {
    Frame& f = stack_.back();
    std::string_view key;
    size_t value = kBad;
    if (f.sorted) {
      if (f.next < f.members.size()) {
        key = f.members[f.next].key;
        // The slice points into json_, so the difference of the pointers is its position there,
        // which is what Open needs.
        value = size_t(f.members[f.next].value.data() - json_.data());
        ++f.next;
      }
    } else {
      size_t p = SkipSpace(json_, f.pos);
      if (f.count > 0 && json_[p] == ',') p = SkipSpace(json_, p + 1);
      if (json_[p] == (f.object ? '}' : ']')) {
        f.end = p + 1;
      } else if (f.object) {
        bool escaped = false;
        const size_t ke = scan::StringEnd(json_, p + 1, &escaped);
        key = json_.substr(p, ke + 1 - p);
        value = SkipSpace(json_, SkipSpace(json_, ke + 1) + 1);
      } else {
        value = p;
      }
    }
    if (value == kBad) {  // all written: close the container
      NewLine(f.tabs);
      out_.push_back(f.object ? '}' : ']');
      // f refers to the frame that is about to be popped, so its end is copied first; the parent
      // resumes there.
      const size_t end = f.end;
      stack_.pop_back();
      if (!stack_.empty()) stack_.back().pos = end;
      return;
    }
    if (f.count > 0) out_.push_back(',');
    ++f.count;
    NewLine(f.tabs + 1);
    if (f.object) {
      out_.append(key);
      out_.append(": ");
    }
    // After this call f may dangle. If nothing was pushed, the top frame is still the current one;
    // if a frame was pushed, its closing step will set this frame's pos.
    const size_t end = Open(value, f.tabs + 1);  // may reallocate stack_
    if (end != kPushed) stack_.back().pos = end;
  }

  std::string_view json_;
  const PrettyOptions& opts_;
  std::string& out_;
  std::vector<Frame> stack_;
  size_t nl_ = 0;  // position of the last line feed written
};

bool Pretty(std::string_view json, std::string_view args, Output& out) {
  // The writer relies on well-formed input.
  if (!scan::ValidJson(json)) return false;
  PrettyOptions opts;
  opts.width = ArgInt(args, "width", opts.width);
  opts.prefix = ArgString(args, "prefix", opts.prefix);
  opts.indent = ArgString(args, "indent", opts.indent);
  opts.sort_keys = ArgBool(args, "sortKeys", opts.sort_keys);
  out.is_owned = true;
  // Run writes the prefix first, and it need not be JSON; the caller skips that many bytes before
  // reading the value.
  out.decoration = opts.prefix.size();
  Prettifier(json, opts, out.owned).Run();
  return true;
}

}  // namespace

// Names here and in Apply must agree: one known here but not handled there makes Apply return
// false, which the path engine records as malformed input.
bool IsKnown(std::string_view name) {
  return name == "this" || name == "valid" || name == "ugly" || name == "pretty" || name == "reverse" ||
         name == "flatten" || name == "join";
}

bool Apply(std::string_view name, std::string_view json, std::string_view args, Output& out) {
  if (name == "this") {
    out.view = json;
    return true;
  }
  if (name == "valid") {
    // Invalid text gives an empty view and still succeeds, so @valid on its own yields no result
    // rather than a fault.
    out.view = scan::ValidJson(json) ? json : std::string_view();
    return true;
  }
  if (name == "ugly") return Ugly(json, out);
  if (name == "pretty") return Pretty(json, args, out);
  if (name == "reverse") return Reverse(json, out);
  if (name == "flatten") return Flatten(json, ArgBool(args, "deep", false), out);
  if (name == "join") return Join(json, ArgBool(args, "preserve", false), out);
  return false;
}

}  // namespace svc::jsonpath::modifiers
