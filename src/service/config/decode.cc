// Lenient conversion of tree values into record fields.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "service/base/json_kind.h"
#include "service/base/text.h"
#include "service/config/config.h"

namespace svc::config {
namespace {

using Int = __int128;

// A value quoted for an error message: short, and on one line.
std::string Quote(std::string_view s) {
  // The limit counts input bytes, not output: a control byte grows to four characters such as
  // \x0a, so the quoted text can be longer than 64.
  constexpr std::size_t kMax = 64;
  std::string out = "\"";
  std::size_t i = 0;
  for (; i < s.size() && i < kMax; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  // Bytes are left over only when the limit stopped the loop, so a text of exactly 64 bytes is
  // shown whole and without dots.
  if (i < s.size()) {
    // Do not cut a UTF-8 sequence in half.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    // With the continuation bytes gone, the lead byte they belonged to is last and must go too. A
    // character that ended exactly at the limit is dropped as well, which costs one character but
    // leaves valid text.
    if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0xC0) out.pop_back();
    out += "...";
  }
  return out + "\"";
}

// How the configuration's messages name a value's kind.
constexpr base::JsonKindNames kKindNames = {"null", "a boolean", "a number", "a text", "a list", "a map"};

std::string_view KindOf(const Tree& v) { return base::NameOf(kKindNames, v.type()); }

// The text of a scalar (numbers and booleans as they read), or nothing.
std::optional<std::string> ScalarText(const Tree& v) {
  switch (v.type()) {
    case Tree::value_t::string:
      return v.get<std::string>();
    case Tree::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Tree::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Tree::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Tree::value_t::number_float: {
      char buf[400];
      // The fixed form has no exponent, so 1e3 reads "1000" and 4.0 reads "4". The smallest
      // doubles need well over 300 characters this way, hence the large buffer.
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
      if (r.ec != std::errc()) return fmt::format("{}", v.get<double>());
      return std::string(buf, r.ptr);
    }
    default:
      // Lists, maps and null have no single text. Callers report that as a mismatch, or handle
      // null themselves first.
      return std::nullopt;
  }
}

// A whole double within ±2^64 as an Int.
std::optional<Int> WholeNumber(double d) {
  // The range is tested before the cast, and it also keeps the magnitude small enough for IntText.
  // 4.0 gives 4, while 4.5, infinity and NaN give nothing.
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 18446744073709551616.0) return std::nullopt;
  return static_cast<Int>(d);
}

// Decimal integer text, or a number text with a whole value ("5", "-3",
// "+7", "4.0", "1e3").
std::optional<Int> ParseInteger(std::string_view s) {
  // An empty text reads as zero rather than as an error; ParseBool and the double overload of
  // Field follow the same rule.
  if (s.empty()) return Int(0);
  const char* b = s.data();
  const char* e = b + s.size();
  // The sign picks the type: int64_t reaches down to -2^63, and uint64_t covers non-negative
  // values up to 2^64-1. Neither alone holds both ranges.
  if (*b == '-') {
    int64_t v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc() && r.ptr == e) return Int(v);
  } else {
    // std::from_chars does not accept a leading plus, so it is stepped over by hand.
    const char* d = *b == '+' ? b + 1 : b;
    uint64_t v = 0;
    auto r = std::from_chars(d, e, v);
    if (d != e && r.ec == std::errc() && r.ptr == e) return Int(v);
  }
  // Reached when the integer pass did not consume the whole text: "1e3" stops at the 'e' there and
  // becomes 1000 here. Integers go first because a double cannot hold every whole number above
  // 2^53. "5x" fails both passes.
  const char* d = *b == '+' ? b + 1 : b;
  double f = 0;
  auto r = std::from_chars(d, e, f);
  if (r.ec == std::errc() && r.ptr == e && d != e) return WholeNumber(f);
  return std::nullopt;
}

// Only these exact spellings count; "yes", "on" or "tRUE" give nothing, which Field reports as an
// error.
std::optional<bool> ParseBool(std::string_view s) {
  if (s.empty()) return false;
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// std::to_string has no overload for __int128, so the sign and the magnitude are written
// separately. Negating in 128 bits cannot overflow, even for -2^63.
std::string IntText(Int x) {
  // Values here lie within ±2^64, so the magnitude fits 64 bits.
  if (x < 0) return "-" + std::to_string(static_cast<uint64_t>(-x));
  return std::to_string(static_cast<uint64_t>(x));
}

}  // namespace

// The lookup lower-cases the name because the parsers store lower-case keys. An absent key and an
// explicit null both give nullptr, on which the Field overloads return and leave the record's
// existing value in place. The pointer refers into obj and is valid only while obj is unchanged.
const Tree* Decoder::Member(const Tree& obj, std::string_view name) const {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(base::AsciiLower(name));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// With path_ "redis" and name "Host" this gives "redis.Host"; the name keeps the case of the field
// table, not that of the tree.
std::string Decoder::PathOf(std::string_view name) const {
  return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
}

// Errors are collected instead of ending the decoding, so one run can report several bad fields.
// Inside Decoder this member hides the namespace's Fail, which builds a Result.
void Decoder::Fail(std::string_view name, std::string text) {
  errors_.push_back(fmt::format("'{}' {}", PathOf(name), text));
}

void Decoder::Mismatch(std::string_view name, std::string_view wanted, const Tree& got) {
  Fail(name, fmt::format("expected {}, got {}", wanted, KindOf(got)));
}

std::string Decoder::ErrorText() const {
  // A single error stands alone; two read "2 errors decoding: first; second".
  if (errors_.size() == 1) return errors_.front();
  return fmt::format("{} errors decoding: {}", errors_.size(), fmt::join(errors_, "; "));
}

void Decoder::Field(const Tree& obj, std::string_view name, std::string& out) {
  const Tree* v = Member(obj, name);
  if (v == nullptr) return;
  // Numbers and booleans are accepted for a text field, so an unquoted 123 arrives as "123".
  if (auto text = ScalarText(*v)) {
    out = std::move(*text);
  } else {
    Mismatch(name, "a text", *v);
  }
}

void Decoder::Field(const Tree& obj, std::string_view name, bool& out) {
  const Tree* v = Member(obj, name);
  if (v == nullptr) return;
  switch (v->type()) {
    case Tree::value_t::boolean:
      out = v->get<bool>();
      return;
    case Tree::value_t::number_integer:
    case Tree::value_t::number_unsigned:
      // An unsigned value beyond the int64_t range wraps in this conversion, but a nonzero value
      // cannot wrap to zero, so the test holds for both kinds.
      out = v->get<int64_t>() != 0;
      return;
    case Tree::value_t::number_float:
      out = v->get<double>() != 0;
      return;
    case Tree::value_t::string:
      if (auto b = ParseBool(v->get_ref<const std::string&>())) {
        out = *b;
      } else {
        Fail(name, fmt::format("cannot read {} as a boolean", Quote(v->get_ref<const std::string&>())));
      }
      return;
    default:
      Mismatch(name, "a boolean", *v);
  }
}

// Shared by the integer overloads of Field. The value is first brought into a 128-bit Int, which
// holds both the int64_t and uint64_t ranges, so one range check serves every target type. out is
// written only on the last line; a failure leaves it as it was.
template <class I>
void Decoder::Integer(const Tree& obj, std::string_view name, I& out, const char* what) {
  const Tree* v = Member(obj, name);
  if (v == nullptr) return;
  std::optional<Int> x;
  // Filled only for text input, so that a range error can quote what was written instead of the
  // converted number.
  std::string shown;
  switch (v->type()) {
    case Tree::value_t::number_integer:
      x = v->get<int64_t>();
      break;
    case Tree::value_t::number_unsigned:
      x = v->get<uint64_t>();
      break;
    case Tree::value_t::number_float:
      x = WholeNumber(v->get<double>());
      if (!x) {
        // ScalarText gives a value for a floating-point number, so the dereference cannot hit an
        // empty optional.
        Fail(name, fmt::format("cannot read {} as {}", *ScalarText(*v), what));
        return;
      }
      break;
    case Tree::value_t::string:
      shown = Quote(v->get_ref<const std::string&>());
      x = ParseInteger(v->get_ref<const std::string&>());
      if (!x) {
        Fail(name, fmt::format("cannot read {} as {}", shown, what));
        return;
      }
      break;
    default:
      Mismatch(name, what, *v);
      return;
  }
  // Both limits are widened to Int, so no signed value is compared as unsigned: for uint16_t, -1
  // falls below 0 and 70000 lies above 65535.
  if (*x < static_cast<Int>(std::numeric_limits<I>::min()) || *x > static_cast<Int>(std::numeric_limits<I>::max())) {
    Fail(name, fmt::format("{} is out of range for {}", shown.empty() ? IntText(*x) : shown, what));
    return;
  }
  out = static_cast<I>(*x);
}

void Decoder::Field(const Tree& obj, std::string_view name, int64_t& out) {
  Integer(obj, name, out, "a signed integer");
}

void Decoder::Field(const Tree& obj, std::string_view name, uint64_t& out) {
  Integer(obj, name, out, "an unsigned integer");
}

void Decoder::Field(const Tree& obj, std::string_view name, uint16_t& out) {
  Integer(obj, name, out, "an unsigned 16-bit integer");
}

void Decoder::Field(const Tree& obj, std::string_view name, double& out) {
  const Tree* v = Member(obj, name);
  if (v == nullptr) return;
  std::optional<double> x;
  // Integers count as numbers here too; large ones are rounded to the nearest double.
  if (v->is_number()) {
    x = v->get<double>();
  } else if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) {
      x = 0.0;
    } else {
      const char* b = s.data();
      const char* e = b + s.size();
      if (*b == '+') ++b;
      double f = 0;
      auto r = std::from_chars(b, e, f);
      if (b != e && r.ec == std::errc() && r.ptr == e) x = f;
    }
  } else {
    Mismatch(name, "a number", *v);
    return;
  }
  // std::from_chars accepts "inf" and "nan", so a successful parse still needs the finite test. An
  // empty x means the text was not a number or did not fit a double.
  if (!x || !std::isfinite(*x)) {
    Fail(name, fmt::format("cannot read {} as a number", v->is_string() ? Quote(v->get<std::string>()) : v->dump()));
    return;
  }
  out = *x;
}

void Decoder::Field(const Tree& obj, std::string_view name, std::optional<int64_t>& out) {
  if (Member(obj, name) == nullptr) return;
  int64_t v = 0;
  // Integer returns nothing, so success is recognised by the error count not having grown. Only
  // then is out given a value; otherwise it keeps its earlier state, set or unset.
  const std::size_t before = errors_.size();
  Integer(obj, name, v, "a signed integer");
  if (errors_.size() == before) out = v;
}

void Decoder::Field(const Tree& obj, std::string_view name, std::vector<std::string>& out) {
  const Tree* v = Member(obj, name);
  if (v == nullptr) return;
  if (v->is_string()) {
    // "a:1,b:2" is a list of two texts.
    const auto& s = v->get_ref<const std::string&>();
    std::vector<std::string> parts;
    // An empty text means an empty list, not a list holding one empty text.
    if (!s.empty()) {
      std::size_t start = 0;
      for (;;) {
        auto comma = s.find(',', start);
        // Pieces are taken as they stand: blanks are kept, "a,,b" gives three items with an empty
        // middle one, and "a," gives two.
        parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    out = std::move(parts);
    return;
  }
  if (v->is_array()) {
    // Items are gathered aside and moved at the end, so a bad element leaves out untouched.
    std::vector<std::string> items;
    items.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (auto text = ScalarText((*v)[i])) {
        items.push_back(std::move(*text));
      } else if ((*v)[i].is_null()) {
        // A null element becomes an empty text, which keeps the positions of the items after it.
        items.emplace_back();
      } else {
        // The index goes into the reported name, so the error points at an element such as
        // 'Hosts[2]'.
        Mismatch(fmt::format("{}[{}]", name, i), "a text", (*v)[i]);
        return;
      }
    }
    out = std::move(items);
    return;
  }
  // A lone number or boolean is taken as a list of one, so 8080 gives {"8080"}.
  if (auto text = ScalarText(*v)) {
    out = {std::move(*text)};
    return;
  }
  Mismatch(name, "a list of texts", *v);
}

}  // namespace svc::config
