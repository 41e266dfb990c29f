// Parsing JSON, YAML and TOML into one lower-case-keyed tree.
//
// The libraries' parsers and their trees recurse per nesting level, so each
// text is first scanned for an upper bound of its nesting and refused above
// kMaxDepth before a parser sees it. The bounds are deliberately generous
// (an indicator in a plain scalar counts as a level): a real configuration
// is a handful of levels deep.
#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <sstream>
#include <string>

#include "service/base/text.h"
#include "service/config/config.h"

namespace svc::config {
namespace {

Error TooDeep() { return Error(fmt::format("the configuration is nested deeper than {} levels", kMaxDepth)); }

// Offset of the first byte that is not part of well-formed UTF-8 text (a NUL
// counts as not text), or npos.
std::size_t FirstNonText(std::string_view s) {
  // Read as unsigned bytes, so that values from 0x80 up do not turn negative in the masks and
  // comparisons below.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c == 0) return i;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // The smallest code point that needs a sequence of this length; anything below it is an
    // overlong form. The bytes C0 AF decode to 0x2F, which is under 0x80, and are refused.
    unsigned min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, c &= 0x07;
    } else {
      // A continuation byte without a lead, or a byte from 0xF8 up, cannot start a character.
      return i;
    }
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // the end.
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    // Surrogates and values above 0x10FFFF can be spelled in this pattern but are not characters.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

// ---- Nesting bounds ---------------------------------------------------------

Status CheckJsonDepth(std::string_view s) {
  // Counts open brackets outside strings without matching their kinds; a pair such as "[}" is left
  // for the parser to refuse.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Exactly kMaxDepth levels pass; the next opening bracket fails.
      if (++depth > kMaxDepth) return Fail(TooDeep());
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The count stops at zero, since stray closing brackets would otherwise make room for more
      // nesting than the limit allows.
      --depth;
    }
  }
  return {};
}

// A YAML level needs either more indentation than its parent, an indicator
// ("- ", "? ", ": ") on the same line, or a flow bracket; their sum on any
// line bounds the depth there.
Status CheckYamlDepth(std::string_view s) {
  const std::size_t n = s.size();
  // Flow brackets and an open quote carry over from line to line, while indentation and indicators
  // start afresh on each. The line "  - - a: 1" counts two blanks and three indicators, so 5.
  int flow = 0;
  char quote = 0;  // open quoted scalar, which may span lines
  std::size_t i = 0;
  while (i < n) {
    int indent = 0;
    // Inside an open quoted scalar the leading blanks are text, not indentation.
    if (quote == 0) {
      while (i < n && (s[i] == ' ' || s[i] == '\t')) ++indent, ++i;
    }
    int indicators = 0;
    char prev = 0;  // last non-blank character on this line
    bool afterBlank = true;
    for (; i < n && s[i] != '\n'; ++i) {
      const char c = s[i];
      if (quote != 0) {
        if (quote == '"' && c == '\\') {
          // An escaped line end is not skipped, because the loop has to see the newline to finish
          // the line.
          if (i + 1 < n && s[i + 1] != '\n') ++i;
        } else if (c == quote) {
          // A doubled quote inside a single-quoted scalar stands for one quote, so 'it''s' stays a
          // single scalar.
          if (quote == '\'' && i + 1 < n && s[i + 1] == '\'') {
            ++i;
          } else {
            quote = 0;
            prev = c;
            afterBlank = false;
          }
        }
        continue;
      }
      // A # starts a comment only at the start of a line or after a blank; in "a#b" it belongs to
      // the value.
      if (c == '#' && afterBlank) {
        while (i < n && s[i] != '\n') ++i;
        break;
      }
      // A quote opens a scalar only where a value can begin: first on the line or after one of
      // these characters. The apostrophe in "it's" follows a letter and is plain text; taking it
      // for an opening quote would hide the brackets after it from the count.
      if ((c == '\'' || c == '"') && (prev == 0 || std::strchr("-:?[{,", prev) != nullptr)) {
        quote = c;
        continue;
      }
      if (c == '[' || c == '{') {
        ++flow;
      } else if (c == ']' || c == '}') {
        if (flow > 0) --flow;
      } else if ((c == '-' || c == '?' || c == ':') &&
                 (i + 1 == n || s[i + 1] == ' ' || s[i + 1] == '\t' || s[i + 1] == '\n' || s[i + 1] == '\r')) {
        // Counted only when a blank or the end of the line follows, so "-5" and "10:30" add
        // nothing.
        ++indicators;
      }
      if (indent + indicators + flow > kMaxDepth) return Fail(TooDeep());
      afterBlank = c == ' ' || c == '\t';
      if (!afterBlank) prev = c;
    }
    // Needed again for lines that leave the inner loop before its own check, such as a deeply
    // indented line holding only a comment.
    if (indent + indicators + flow > kMaxDepth) return Fail(TooDeep());
    if (i < n) ++i;
  }
  return {};
}

// A TOML level is a bracket or a dot of a dotted key or table header.
Status CheckTomlDepth(std::string_view s) {
  enum { kNone, kBasic, kLiteral, kMultiBasic, kMultiLiteral } str = kNone;
  int flow = 0;
  int dots = 0;
  const std::size_t n = s.size();
  // Near the end of the text substr returns fewer characters, so the comparison is simply false.
  auto at = [&](std::size_t i, std::string_view w) { return s.substr(i, w.size()) == w; };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (c == '\n') {
      // Dotted keys and headers end with their line, while open brackets may span several.
      dots = 0;
      // Single-line strings cannot cross a newline, so an unclosed one must not swallow the lines
      // after it. The parser reports the error itself.
      if (str == kBasic || str == kLiteral) str = kNone;
      continue;
    }
    switch (str) {
      case kBasic:
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          str = kNone;
        }
        continue;
      case kLiteral:
        if (c == '\'') str = kNone;
        continue;
      case kMultiBasic:
        if (c == '\\') {
          ++i;
        } else if (at(i, "\"\"\"")) {
          // Together with the loop's own step this passes all three quotes.
          str = kNone, i += 2;
        }
        continue;
      case kMultiLiteral:
        if (at(i, "'''")) str = kNone, i += 2;
        continue;
      case kNone:
        break;
    }
    // Stops just before the newline, so the next turn of the loop still sees it and resets dots.
    if (c == '#') {
      while (i + 1 < n && s[i + 1] != '\n') ++i;
    } else if (c == '"') {
      // Tested before the single quote, or a multi-line string would be read as an empty string
      // followed by an opening quote.
      if (at(i, "\"\"\"")) {
        str = kMultiBasic, i += 2;
      } else {
        str = kBasic;
      }
    } else if (c == '\'') {
      if (at(i, "'''")) {
        str = kMultiLiteral, i += 2;
      } else {
        str = kLiteral;
      }
    } else if (c == '[' || c == '{') {
      ++flow;
    } else if ((c == ']' || c == '}') && flow > 0) {
      --flow;
    } else if (c == '.') {
      // Dots in numbers such as 3.14 count as well, which can only raise the bound.
      ++dots;
    }
    // The extra one is the root table. In the header "[a.b]" the bracket, the dot and the root
    // make 3.
    if (flow + dots + 1 > kMaxDepth) return Fail(TooDeep());
  }
  return {};
}

// ---- JSON -------------------------------------------------------------------

Tree LowerKeys(const Tree& in) {
  if (in.is_object()) {
    Tree out = Tree::object();
    // Keys that differ only in case, such as "Host" and "host", fall together; the one visited
    // later replaces the earlier.
    for (auto it = in.begin(); it != in.end(); ++it) out[base::AsciiLower(it.key())] = LowerKeys(*it);
    return out;
  }
  if (in.is_array()) {
    Tree out = Tree::array();
    for (const auto& v : in) out.push_back(LowerKeys(v));
    return out;
  }
  return in;
}

Result<Tree> ParseJson(std::string_view text) {
  if (auto st = CheckJsonDepth(text); !st) return Fail(st.error());
  Tree parsed;
  try {
    parsed = Tree::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return Fail("While parsing config: " + what);
  }
  // Overrides and field lookup both work by key, so a list or a bare value at the top could not be
  // used.
  if (!parsed.is_object()) return Fail("While parsing config: the top level of the JSON text is not an object");
  return LowerKeys(parsed);
}

// ---- YAML -------------------------------------------------------------------

class YamlReader {
 public:
  Result<Tree> Convert(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) return Fail(TooDeep());
    // Aliases make a short text expand: if each list names the previous one ten times, every step
    // multiplies the values by ten. The count rises on each visit, also for a node reached again
    // through an alias. The scan of the text cannot see this, nor the depth that aliases add, so
    // both limits are checked here.
    if (++nodes_ > kMaxNodes) {
      return Fail(fmt::format("the configuration expands to more than {} values", kMaxNodes));
    }
    switch (n.Type()) {
      // "key:" without a value and "key: ~" both end up as null, which the decoder treats as an
      // absent key.
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Tree(nullptr);
      case YAML::NodeType::Scalar:
        // Kept as written: the decoder converts text to the field's type, and
        // a text field gets exactly what the file says (0123 stays 0123).
        return Tree(n.Scalar());
      case YAML::NodeType::Sequence: {
        Tree out = Tree::array();
        for (const auto& item : n) {
          auto v = Convert(item, depth + 1);
          if (!v) return Fail(v.error());
          out.push_back(std::move(*v));
        }
        return out;
      }
      case YAML::NodeType::Map:
        return ConvertMap(n, depth);
    }
    return Tree(nullptr);
  }

 private:
  Result<Tree> ConvertMap(const YAML::Node& n, int depth) {
    Tree out = Tree::object();
    std::vector<Tree> merged;  // "<<" merge keys, applied after explicit keys
    for (const auto& kv : n) {
      if (!kv.first.IsScalar() && !kv.first.IsNull()) {
        // The mark counts lines from zero, so one is added for the reader.
        return Fail(fmt::format("While parsing config: yaml: line {}: a mapping key must be a scalar",
                                kv.first.Mark().line + 1));
      }
      std::string key = kv.first.IsNull() ? std::string() : kv.first.Scalar();
      auto v = Convert(kv.second, depth + 1);
      if (!v) return Fail(v.error());
      // The value has been converted already, so its keys are lower-case and its nodes counted
      // like any others. A merge value that is neither a map nor a list of maps adds nothing.
      if (key == "<<") {
        if (v->is_object()) {
          merged.push_back(std::move(*v));
        } else if (v->is_array()) {
          for (auto& m : *v) {
            if (m.is_object()) merged.push_back(std::move(m));
          }
        }
        continue;
      }
      // When two keys are equal after lower-casing, the later one replaces the earlier.
      out[base::AsciiLower(key)] = std::move(*v);
    }
    for (auto& m : merged) {
      for (auto it = m.begin(); it != m.end(); ++it) {
        // Only missing keys are filled in, so explicit keys win wherever "<<" stands, and among
        // merged maps the first one wins. With "<<: [a, b]" and a host in both, the host of a is
        // used.
        if (!out.contains(it.key())) out[it.key()] = std::move(*it);
      }
    }
    return out;
  }

  // Total for one document, since ParseYaml makes a new reader for each call.
  std::size_t nodes_ = 0;
};

Result<Tree> ParseYaml(std::string_view text) {
  if (auto st = CheckYamlDepth(text); !st) return Fail(st.error());
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("While parsing config: {}", e.what()));
  } catch (const std::exception& e) {
    return Fail(fmt::format("While parsing config: {}", e.what()));
  }
  if (!root.IsMap()) return Fail("While parsing config: the top level of the YAML text is not a mapping");
  // Walking the nodes can throw too, so the conversion has its own handler and the failure comes
  // back as a Result.
  try {
    return YamlReader().Convert(root, 1);
  } catch (const std::exception& e) {
    return Fail(fmt::format("While parsing config: {}", e.what()));
  }
}

// ---- TOML -------------------------------------------------------------------

Result<Tree> ConvertToml(const toml::node& n, int depth) {
  // Depth starts at 1 for the root table and is checked on the actual nodes, independently of the
  // estimate from the text.
  if (depth > kMaxDepth) return Fail(TooDeep());
  if (const auto* t = n.as_table()) {
    Tree out = Tree::object();
    for (const auto& [key, value] : *t) {
      auto v = ConvertToml(value, depth + 1);
      if (!v) return Fail(v.error());
      // TOML itself tells "Host" from "host"; here they become one key and the later one stays.
      out[base::AsciiLower(key.str())] = std::move(*v);
    }
    return out;
  }
  if (const auto* a = n.as_array()) {
    Tree out = Tree::array();
    for (const auto& item : *a) {
      auto v = ConvertToml(item, depth + 1);
      if (!v) return Fail(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
  // Each as_ call gives null for another type. Numbers and booleans keep their type, unlike YAML
  // scalars, which stay text.
  if (const auto* s = n.as_string()) return Tree(s->get());
  if (const auto* i = n.as_integer()) return Tree(i->get());
  if (const auto* f = n.as_floating_point()) return Tree(f->get());
  if (const auto* b = n.as_boolean()) return Tree(b->get());
  // Dates and times are carried as their text.
  std::ostringstream os;
  // visit instantiates the lambda for every node type, so the constexpr test keeps the others from
  // being streamed. Those have returned above by now.
  n.visit([&](const auto& v) {
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (toml::is_date<V> || toml::is_time<V> || toml::is_date_time<V>) os << v;
  });
  return Tree(os.str());
}

Result<Tree> ParseToml(std::string_view text) {
  if (auto st = CheckTomlDepth(text); !st) return Fail(st.error());
#if TOML_EXCEPTIONS
  // toml++ either throws or returns a result object, depending on how it is built. Both branches
  // give the same message and start the conversion at depth 1.
  try {
    toml::table table = toml::parse(text);
    return ConvertToml(table, 1);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("While parsing config: toml: line {}, column {}: {}", e.source().begin.line,
                            e.source().begin.column, e.description()));
  }
#else
  toml::parse_result res = toml::parse(text);
  if (!res) {
    const auto& e = res.error();
    return Fail(fmt::format("While parsing config: toml: line {}, column {}: {}", e.source().begin.line,
                            e.source().begin.column, e.description()));
  }
  return ConvertToml(res.table(), 1);
#endif
}

}  // namespace

Result<Tree> Parse(std::string_view text, std::string_view type) {
  enum { kJson, kToml, kYaml, kOther } kind;
  // The comparison is case-sensitive, so "JSON" is unsupported.
  if (type == "json") {
    kind = kJson;
  } else if (type == "toml") {
    kind = kToml;
  } else if (type == "yaml" || type == "yml") {
    kind = kYaml;
  } else {
    kind = kOther;
  }
  // The type is judged before the text, so an "ini" file that Find located is reported as
  // unsupported even when it is empty.
  if (kind == kOther) return Fail(fmt::format("Unsupported Config Type \"{}\"", type));

  // A UTF-8 byte order mark is dropped before the parsers run; byte offsets reported below count
  // from after it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("While parsing config: the file is empty");
  }
  // Runs ahead of all three parsers, so they receive only well-formed UTF-8 without NUL bytes.
  if (auto bad = FirstNonText(text); bad != std::string_view::npos) {
    return Fail(fmt::format("While parsing config: not a text file (byte {} is not UTF-8 text)", bad));
  }
  switch (kind) {
    case kJson:
      return ParseJson(text);
    case kToml:
      return ParseToml(text);
    // Only YAML is left here, as kOther has returned above.
    default:
      return ParseYaml(text);
  }
}

}  // namespace svc::config
