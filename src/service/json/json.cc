/*
 * Turns JSON trees into text and text into trees, and reads typed fields out of trees. Writing
 * recurses over the tree: Marshal fills a per-thread buffer and returns a copy, while AppendTree
 * and MemberWriter append straight to the caller's string, all using the same quoting, number and
 * depth rules. Reading runs one forward pass over the text with an explicit stack of open
 * containers, storing each value directly in its final place in the tree. Errors are plain texts;
 * InField rewrites the wording TypeError produces to add the field path, so those two must change
 * together.
 */
#include "service/json/json.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/base/json_kind.h"
#include "service/base/json_quote.h"
#include "service/base/text.h"
#include "service/base/utf8.h"

namespace svc::json {

namespace {

// ---- Writing ----------------------------------------------------------------

template <class J>
class Writer {
 public:
  // Holds out by reference and prefix and indent as views, so all three must outlive the Writer.
  // Output is appended, never cleared first, and a failed Write leaves the partial text behind for
  // the caller to deal with.
  Writer(std::string& out, bool pretty, std::string_view prefix, std::string_view indent)
      : out_(out), pretty_(pretty), prefix_(prefix), indent_(indent) {}

  // Returns false with error() set on an unsupported value.
  bool Write(const J& v, int depth) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::null:
        out_.append("null", 4);
        return true;
      case value_t::boolean:
        if (v.template get_ref<const typename J::boolean_t&>()) {
          out_.append("true", 4);
        } else {
          out_.append("false", 5);
        }
        return true;
      case value_t::number_float: {
        double d = v.template get_ref<const typename J::number_float_t&>();
        if (!AppendNumber(out_, d)) {
          error_ = detail::NumberError(d).Text();
          return false;
        }
        return true;
      }
      // Stored integers skip AppendNumber, so they keep all their digits even where a double would
      // round them, as with 9007199254740993.
      case value_t::number_integer:
        AppendInt(v.template get_ref<const typename J::number_integer_t&>());
        return true;
      case value_t::number_unsigned:
        AppendInt(v.template get_ref<const typename J::number_unsigned_t&>());
        return true;
      case value_t::string:
        base::AppendJsonQuoted(out_, v.template get_ref<const typename J::string_t&>());
        return true;
      case value_t::array: {
        // depth is a by-value parameter, so the increment holds for this container's subtree and
        // not for its siblings. Starting from 0, the 10000th nested container is still written and
        // the 10001st fails, even when it is empty, because the test comes before the empty case.
        if (++depth > kMaxDepth) return DepthError();
        const auto& a = v.template get_ref<const typename J::array_t&>();
        if (a.empty()) {
          out_.append("[]", 2);
          return true;
        }
        out_.push_back('[');
        bool first = true;
        for (const J& item : a) {
          if (!first) out_.push_back(',');
          first = false;
          if (pretty_) NewLine(depth);
          if (!Write(item, depth)) return false;
        }
        // One level less than the elements, so the closing bracket lines up with the line that
        // opened the container.
        if (pretty_) NewLine(depth - 1);
        out_.push_back(']');
        return true;
      }
      case value_t::object: {
        if (++depth > kMaxDepth) return DepthError();
        const auto& o = v.template get_ref<const typename J::object_t&>();
        if (o.empty()) {
          out_.append("{}", 2);
          return true;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, item] : o) {
          if (!first) out_.push_back(',');
          first = false;
          if (pretty_) NewLine(depth);
          base::AppendJsonQuoted(out_, key);
          if (pretty_) {
            out_.append(": ", 2);
          } else {
            out_.push_back(':');
          }
          if (!Write(item, depth)) return false;
        }
        if (pretty_) NewLine(depth - 1);
        out_.push_back('}');
        return true;
      }
      case value_t::binary:
        error_ = "json: unsupported type: binary";
        return false;
      case value_t::discarded:
        error_ = "json: unsupported value: discarded";
        return false;
    }
    error_ = "json: unsupported value";
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <class I>
  void AppendInt(I i) {
    // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, take 20
    // characters each, so to_chars cannot run out of room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr - buf);
  }
  void NewLine(int depth) {
    out_.push_back('\n');
    out_.append(prefix_);
    for (int i = 0; i < depth; ++i) out_.append(indent_);
  }
  bool DepthError() {
    error_ = detail::DepthError().Text();
    return false;
  }

  std::string& out_;
  bool pretty_;
  std::string_view prefix_, indent_;
  std::string error_;
};

// Marshal writes into a per-thread buffer and returns an exact-size copy: one
// allocation per call instead of a chain of regrowths.
std::string& Scratch() {
  thread_local std::string buf;
  return buf;
}

template <class J>
Result<std::string> MarshalWith(const J& v, bool pretty, std::string_view prefix, std::string_view indent) {
  // The buffer keeps its capacity between calls but also its old text, hence the clear before the
  // Writer starts appending.
  std::string& buf = Scratch();
  buf.clear();
  Writer<J> w(buf, pretty, prefix, indent);
  bool ok = w.Write(v, 0);
  // The copy has to be taken before the next line may give the buffer away. The error text lives
  // in the Writer, not in the buffer, so it can still be read after the swap.
  std::string result = ok ? std::string(buf) : std::string();
  if (buf.capacity() > (1u << 20)) std::string().swap(buf);  // don't pin huge buffers
  if (!ok) return errors::Fail(w.error());
  return result;
}

// ---- Reading ----------------------------------------------------------------

// Class of each byte inside a string literal being read: 0 plain, 1 special.
struct ReadClasses {
  // Bytes from 0x80 up count as special so that ParseString stops and checks them as UTF-8; 0x7F
  // is plain and is copied as it is.
  bool special[256];
  constexpr ReadClasses() : special{} {
    for (int i = 0; i < 256; ++i) special[i] = i < 0x20 || i >= 0x80 || i == '"' || i == '\\';
  }
};
constexpr ReadClasses kRead;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Formats one byte for an error message. Printable ASCII appears as itself, with only the single
// quote escaped, and other bytes without a short escape are shown in hex, so 0x1F gives '\x1f'. A
// multi-byte character is reported by the single byte where reading stopped.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default: {
      char b[8] = {'\'', '\\', 'x', base::kLowerHexDigits[c >> 4], base::kLowerHexDigits[c & 0xF], '\'', 0};
      return b;
    }
  }
}

// A non-recursive parser: open containers live on an explicit stack, so
// nesting costs heap, not call stack, and is cut off at kMaxDepth.
class Parser {
 public:
  // Keeps pointers into text, which must outlive the parser. The end is tracked by end_, so the
  // text needs no terminating NUL.
  explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Good for one call per Parser, since neither the cursor nor the stack is reset. On failure the
  // partly built root is dropped and just the error goes out.
  Result<Value> Parse() {
    Value root;
    if (!ParseAll(root)) return errors::Fail(std::move(error_));
    return root;
  }

 private:
  // An open container. The raw pointer stays valid because nothing is added to a container's
  // parent while the container is open, so the storage it sits in cannot move.
  struct Open {
    Value* container;
    bool object;
  };

  // slot is where the next value goes. For {"a":[1,2]} the brace is pushed and Member supplies the
  // slot for "a"; the bracket is pushed there and NextElement supplies a slot for 1, then another
  // after the comma for 2. The two closing brackets pop both entries, leaving the stack empty and
  // slot null, which ends the parse.
  bool ParseAll(Value& root) {
    Value* slot = &root;
    for (;;) {
      // A value goes into *slot.
      SkipSpace();
      if (p_ == end_) return Eof();
      char c = *p_;
      if (c == '{' || c == '[') {
        // Tested before the push, so 10000 containers may be open at once and one more fails, even
        // an empty one. This matches the limit Writer applies.
        if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return Fail("exceeded max depth");
        ++p_;
        bool object = c == '{';
        *slot = object ? Value::object() : Value::array();
        SkipSpace();
        if (p_ == end_) return Eof();
        // An immediate closing bracket is accepted here and nowhere else before an item. After a
        // comma a value or key is required, so [1,] fails at the bracket with "looking for
        // beginning of value".
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
        } else {
          stack_.push_back({slot, object});
          slot = object ? FirstMember(*slot) : NextElement(*slot);
          if (slot == nullptr) return false;
          // The container is open but not complete, so the closing loop below must be skipped
          // until its first item has been read.
          continue;
        }
      } else if (c == '"') {
        ++p_;
        *slot = Value::string_t();
        if (!ParseString(slot->get_ref<Value::string_t&>())) return false;
      } else if (c == '-' || IsDigit(c)) {
        double d = 0;
        if (!ParseNumber(d)) return false;
        *slot = d;
      } else if (c == 't') {
        if (!Literal("true")) return false;
        *slot = true;
      } else if (c == 'f') {
        if (!Literal("false")) return false;
        *slot = false;
      } else if (c == 'n') {
        if (!Literal("null")) return false;
        *slot = nullptr;
      } else {
        return Fail("invalid character " + QuoteChar(c) + " looking for beginning of value");
      }
      // The value is complete: close containers until one takes another item.
      slot = nullptr;
      // Leaves with slot set when a comma calls for another item, or with slot still null when the
      // stack has run empty and the top-level value is done.
      while (!stack_.empty()) {
        SkipSpace();
        if (p_ == end_) return Eof();
        Open& top = stack_.back();
        char d = *p_;
        if (d == ',') {
          ++p_;
          slot = top.object ? NextMember(*top.container) : NextElement(*top.container);
          if (slot == nullptr) return false;
          break;
        }
        if (d == (top.object ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
          // A container that has just closed is itself a finished item of its parent, so the
          // parent is examined next; this is how a run like ]]} unwinds.
          continue;
        }
        return Fail("invalid character " + QuoteChar(d) +
                    (top.object ? " after object key:value pair" : " after array element"));
      }
      if (slot != nullptr) continue;
      SkipSpace();
      // White space is all that may follow the top-level value, so "1 2" is an error at the 2.
      if (p_ != end_) return Fail("invalid character " + QuoteChar(*p_) + " after top-level value");
      return true;
    }
  }

  Value* NextElement(Value& array) {
    auto& a = array.get_ref<Value::array_t&>();
    // Adds a null placeholder for the caller to overwrite. Growth may move the earlier elements,
    // which is harmless because those are complete and no stack entry points at them.
    a.emplace_back();
    return &a.back();
  }

  // ParseAll has already skipped the space after the brace; after a comma that is still to be
  // done, which is the one difference between these two.
  Value* FirstMember(Value& object) { return Member(object); }
  Value* NextMember(Value& object) {
    SkipSpace();
    return Member(object);
  }

  // Reads `"key" :` and returns the member slot (a duplicate key's earlier
  // value is dropped: the last one wins).
  Value* Member(Value& object) {
    // The comma operator records the error and then yields the null pointer that tells ParseAll to
    // stop.
    if (p_ == end_) return Eof(), nullptr;
    if (*p_ != '"') {
      Fail("invalid character " + QuoteChar(*p_) + " looking for beginning of object key string");
      return nullptr;
    }
    ++p_;
    // key_ is a member so that its capacity is reused from key to key; it must be emptied because
    // ParseString appends.
    key_.clear();
    if (!ParseString(key_)) return nullptr;
    SkipSpace();
    if (p_ == end_) return Eof(), nullptr;
    if (*p_ != ':') {
      Fail("invalid character " + QuoteChar(*p_) + " after object key");
      return nullptr;
    }
    ++p_;
    auto& o = object.get_ref<Value::object_t&>();
    auto [it, inserted] = o.try_emplace(key_);
    // A repeated key starts afresh instead of merging: {"a":{"x":1},"a":{"y":2}} yields just
    // {"a":{"y":2}}.
    if (!inserted) it->second = nullptr;
    return &it->second;
  }

  // After the opening quote; consumes the closing one.
  bool ParseString(std::string& out) {
    // Each round copies the longest run of plain bytes in one append, then deals with the single
    // special byte that ended it: closing quote, backslash, control character or the start of a
    // non-ASCII sequence.
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && !kRead.special[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_ - run);
      if (p_ == end_) return Eof();
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!ParseEscape(out)) return false;
        continue;
      }
      if (c < 0x20) return Fail("invalid character " + QuoteChar(c) + " in string literal");
      uint32_t cp;
      size_t len = base::DecodeUtf8(reinterpret_cast<const unsigned char*>(p_), end_ - p_, cp);
      // A byte that starts no valid sequence becomes one U+FFFD, and reading resumes at the very
      // next byte. That guarantees progress and means two bad bytes in a row can give two
      // replacements.
      if (len == 0) {
        out.append("\xEF\xBF\xBD", 3);
        ++p_;
      } else {
        out.append(p_, len);
        p_ += len;
      }
    }
  }

  // Four hex digits at p (p[0..1] being "\u" already checked by the caller
  // for the first escape); -1 when not all four are hex.
  int Hex4(const char* p) {
    // Reads p[0] to p[3] with no bounds check, so callers must first make sure four bytes are
    // there. "00e9" gives 14 * 16 + 9 = 233; the largest result is 0xFFFF, so -1 cannot be
    // mistaken for a code.
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = base::HexDigitValue(p[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Entered with p_ on the backslash and left with p_ just past the escape, or past both escapes
  // of a surrogate pair.
  bool ParseEscape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return Eof();
    char c = *p_++;
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return Fail("invalid character " + QuoteChar(c) + " in string escape code");
    }
    // Checks the digits one at a time, not through Hex4, so that the error can name the offending
    // character or report the end of input. Once this loop passes, Hex4 cannot return -1.
    for (int i = 0; i < 4; ++i) {
      if (p_ + i == end_) return Eof();
      if (base::HexDigitValue(p_[i]) < 0)
        return Fail("invalid character " + QuoteChar(p_[i]) + " in \\u hexadecimal character escape");
    }
    uint32_t cp = static_cast<uint32_t>(Hex4(p_));
    p_ += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A valid pair is consumed whole; anything else becomes U+FFFD and the
      // following text is read on its own.
      uint32_t combined = 0xFFFD;
      if (cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        int lo = Hex4(p_ + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          combined = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
          p_ += 6;
        }
      }
      cp = combined;
    }
    base::AppendUtf8(out, cp);
    return true;
  }

  // Walks the JSON number grammar by hand, then picks the cheapest exact conversion. The caller
  // guarantees that p_ is on a minus sign or a digit, so the first read needs no end check.
  bool ParseNumber(double& d) {
    const char* start = p_;
    bool neg = false;
    if (*p_ == '-') {
      neg = true;
      ++p_;
      if (p_ == end_) return Eof();
      if (!IsDigit(*p_)) return Fail("invalid character " + QuoteChar(*p_) + " in numeric literal");
    }
    bool simple = true;
    int64_t mant = 0;
    int digits = 0;
    // A leading zero ends the integer part. In "01" the number is 0 and ParseAll then rejects the
    // 1 as an unexpected character.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && IsDigit(*p_)) {
        // Stops accumulating at 18 digits so that mant cannot overflow an int64. The truncated
        // value is not used, because numbers of more than 15 digits are converted from their text
        // below.
        if (digits < 18) mant = mant * 10 + (*p_ - '0');
        ++digits;
        ++p_;
      }
    }
    if (p_ != end_ && *p_ == '.') {
      simple = false;
      ++p_;
      if (p_ == end_) return Eof();
      if (!IsDigit(*p_)) return Fail("invalid character " + QuoteChar(*p_) + " after decimal point in numeric literal");
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      simple = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return Eof();
      if (!IsDigit(*p_)) return Fail("invalid character " + QuoteChar(*p_) + " in exponent of numeric literal");
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    // Any whole number of up to 15 digits lies below 2^53. The sign is applied after the
    // conversion to double because an int64 has no negative zero, and "-0" must read as -0.0.
    if (simple && digits <= 15) {  // exact in a double
      d = static_cast<double>(mant);
      if (neg) d = -d;
      return true;
    }
    // Starts from the saved start, minus sign included, because the digits gathered above are
    // incomplete for this case.
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc()) return true;
    // Out of range: underflow reads as (signed) zero or a subnormal, as
    // strtod gives it; overflow is an error.
    std::string copy(start, p_);
    // strtod needs a NUL-terminated string, which the input text need not be, hence the copy.
    // 1e-400 comes back as 0 and is accepted; 1e400 comes back infinite and is refused.
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return Fail("json: cannot unmarshal number " + copy + " into value of type double");
    return true;
  }

  // Compares byte by byte so the message can name the expected letter: nulx fails at the x with
  // "expecting 'l'". Characters after the word are left to ParseAll, which rejects the x in truex.
  bool Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (p_ == end_) return Eof();
      if (*p_ != word[i]) {
        if (i == 0) return Fail("invalid character " + QuoteChar(*p_) + " looking for beginning of value");
        return Fail("invalid character " + QuoteChar(*p_) + " in literal " + std::string(word) + " (expecting " +
                    QuoteChar(word[i]) + ")");
      }
      ++p_;
    }
    return true;
  }

  void SkipSpace() {
    while (p_ != end_ && base::IsJsonSpace(*p_)) ++p_;
  }

  bool Eof() { return Fail("unexpected end of JSON input"); }
  // Keeps the first error recorded and returns false in every case, so callers can report and
  // leave in a single return statement.
  bool Fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // The next unread byte; it may equal end_, so it has to be compared with end_ before it is read.
  const char* p_;
  const char* end_;
  // Innermost open container last; its size is the current nesting depth.
  std::vector<Open> stack_;
  std::string key_;
  std::string error_;
};

// How the decoder's messages name a value's kind.
constexpr base::JsonKindNames kKindNames = {"null", "bool", "number", "string", "array", "object"};

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { base::AppendJsonQuoted(out, s); }

// Takes one of four routes: zero, whole numbers below 2^53, exponent form for very small or large
// values, and plain decimal rebuilt from the shortest digits for the rest.
bool AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  // True for both zeros. They are handled apart because the integer route below would lose the
  // sign of -0.0.
  if (d == 0) {
    if (std::signbit(d)) {
      out.append("-0", 2);
    } else {
      out.push_back('0');
    }
    return true;
  }
  double a = std::fabs(d);
  // The limit is 2^53. Below it the cast to int64 is exact and the integer's digits are already
  // the plain decimal form.
  if (a < 9007199254740992.0 && d == std::trunc(d)) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.append(buf, r.ptr - buf);
    return true;
  }
  // Called without a precision, to_chars gives the fewest digits that read back as the same
  // double, with at least two exponent digits.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  size_t n = r.ptr - buf;
  if (a < 1e-6 || a >= 1e21) {
    // Go trims the padding of a one-digit negative exponent: e-07 → e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return true;
  }
  // Plain decimal from the shortest digits, zero-padded (to_chars' fixed form
  // would print every digit of the exact binary value instead:
  // 123456789012345683968 where Go writes 123456789012345680000).
  std::string_view sci(buf, n);
  size_t e = sci.find('e');
  int exp10 = 0;
  // from_chars for integers takes a minus sign but not a plus, so the plus is stepped over: "e+20"
  // gives 20 and "e-06" gives -6.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + n, exp10);
  // A double's shortest form has at most 17 significant digits, so 24 is enough.
  char digits[24];
  size_t nd = 0;
  size_t i = d < 0 ? 1 : 0;
  if (d < 0) out.push_back('-');
  for (; i < e; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  // exp10 + 1 digits stand before the point. 1.2345678901234568e+20 has 17 digits and needs 21, so
  // four zeros follow; 1.25e+01 has 3 digits and needs 2, giving 12.5.
  if (exp10 >= 0) {
    size_t intDigits = static_cast<size_t>(exp10) + 1;
    if (nd <= intDigits) {
      out.append(digits, nd);
      out.append(intDigits - nd, '0');
    } else {
      out.append(digits, intDigits);
      out.push_back('.');
      out.append(digits + intDigits, nd - intDigits);
    }
  } else {
    // One zero less than the size of the exponent goes after the point: 2.5e-04 gives three zeros
    // and then 25, that is 0.00025.
    out.append("0.", 2);
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits, nd);
  }
  return true;
}

Status AppendJson(std::string& out, const Value& v, int depth) { return detail::AppendTree(out, v, depth); }
Status AppendJson(std::string& out, const Ordered& v, int depth) { return detail::AppendTree(out, v, depth); }

// Counts this object as one level, just as Writer does on entering a container. A depth beyond the
// limit is stored in status_ and surfaces in Close, since a constructor has no return value.
MemberWriter::MemberWriter(std::string& out, int depth) : out_(out), depth_(depth + 1) {
  if (depth_ > kMaxDepth) status_ = errors::Fail(detail::DepthError());
}

void MemberWriter::Key(std::string_view key) {
  // The opening brace is written together with the first key, not in the constructor. That is why
  // Close has to write both braces when no member was added.
  out_.push_back(first_ ? '{' : ',');
  first_ = false;
  base::AppendJsonQuoted(out_, key);
  out_.push_back(':');
}

Status MemberWriter::Close() {
  // After an error the object is left unclosed in out, so the caller must not use the text.
  if (!status_) return errors::Fail(status_.error());
  out_.append(first_ ? "{}" : "}");
  return errors::Ok();
}

Result<std::string> Marshal(const Value& v) { return MarshalWith(v, false, {}, {}); }
Result<std::string> Marshal(const Ordered& v) { return MarshalWith(v, false, {}, {}); }
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  return MarshalWith(v, true, prefix, indent);
}
Result<std::string> MarshalIndent(const Ordered& v, std::string_view prefix, std::string_view indent) {
  return MarshalWith(v, true, prefix, indent);
}

Result<Value> Unmarshal(std::string_view text) { return Parser(text).Parse(); }

// The returned pointer refers into obj and is good only while that member exists. In the fallback
// the first match in byte order of the keys wins: looking for "id" among "ID" and "Id" finds "ID".
const Value* FindMember(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& o = obj.get_ref<const Value::object_t&>();
  if (auto it = o.find(key); it != o.end()) return &it->second;
  for (const auto& [k, v] : o) {
    if (base::EqualFoldAscii(k, key)) return &v;
  }
  return nullptr;
}

Status ReadField(const Value& v, std::string& out) {
  if (v.is_string()) {
    out = v.get_ref<const std::string&>();
    return {};
  }
  if (v.is_null()) return {};
  return errors::Fail(detail::TypeError(v, "string"));
}

Status ReadField(const Value& v, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return {};
  }
  if (v.is_null()) return {};
  return errors::Fail(detail::TypeError(v, "bool"));
}

Status ReadField(const Value& v, double& out) {
  if (v.is_number()) {
    // Stored integers are accepted too and are rounded to the nearest double when they are too
    // large to be exact.
    out = v.get<double>();
    return {};
  }
  if (v.is_null()) return {};
  return errors::Fail(detail::TypeError(v, "double"));
}

Status ReadField(const Value& v, float& out) {
  if (v.is_number()) {
    double d = v.get<double>();
    // Has to come before the cast, because converting a double beyond the float range is undefined
    // behaviour. 1e39 is refused with the number in the message; 0.1 is simply rounded.
    if (std::fabs(d) > std::numeric_limits<float>::max()) return errors::Fail(detail::TypeError(v, "float", true));
    out = static_cast<float>(d);
    return {};
  }
  if (v.is_null()) return {};
  return errors::Fail(detail::TypeError(v, "float"));
}

Status ReadField(const Value& v, Value& out) {
  // Copies whatever is there, null included, whereas the overloads above leave out as it was on
  // null.
  out = v;
  return {};
}

namespace detail {

std::string RecordTypeName(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it is copied into name and then released
  // with free, which also accepts the null of a failed call. On failure the mangled name is used.
  char* dem = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && dem != nullptr) ? dem : t.name();
  std::free(dem);
  // Names with template arguments stay fully qualified, because the last "::" may lie inside the
  // brackets: cutting svc::Box<svc::Item> there would leave "Item>".
  if (name.find('<') == std::string::npos) {
    if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
  }
  return name;
}

// withNumber is for values of the right kind that do not fit the type, where the number itself
// explains the failure. The words " into value of type " are what InField searches for.
Error TypeError(const Value& v, std::string_view type, bool withNumber) {
  std::string text = "json: cannot unmarshal ";
  text += base::NameOf(kKindNames, v.type());
  if (withNumber && v.is_number()) {
    text.push_back(' ');
    if (v.is_number_float()) {
      AppendNumber(text, v.get<double>());
    } else {
      text += v.dump();
    }
  }
  text += " into value of type ";
  text += type;
  return Error(std::move(text));
}

// The upper bound is exclusive so that it can be exact as a double: 2^63 is, while 2^63 - 1 is
// not. The range test is written as a negation so that NaN, which fails both comparisons, is
// refused. Null is an error here like any other non-number, and out is set only on success.
Status ReadInteger(const Value& v, std::string_view type, double lo, double hiExclusive, double& out) {
  if (!v.is_number()) return errors::Fail(TypeError(v, type));
  double d = v.get<double>();
  if (!(d >= lo && d < hiExclusive) || d != std::trunc(d)) return errors::Fail(TypeError(v, type, true));
  out = d;
  return {};
}

// Called from the innermost field outwards. "into value of type int64" with key retry becomes
// "into field retry of type int64", and a second call with command makes it "into field
// command.retry of type int64". A text with neither phrase is returned unchanged.
Error InField(const Error& e, std::string_view key) {
  const std::string& t = e.Text();
  constexpr std::string_view kValue = " into value of type ";
  constexpr std::string_view kField = " into field ";
  if (auto pos = t.find(kValue); pos != std::string::npos) {
    std::string text = t.substr(0, pos);
    text += kField;
    text += key;
    text += " of type ";
    text.append(t, pos + kValue.size());
    return Error(std::move(text));
  }
  if (auto pos = t.find(kField); pos != std::string::npos) {
    std::string text = t.substr(0, pos + kField.size());
    text += key;
    text.push_back('.');
    text.append(t, pos + kField.size());
    return Error(std::move(text));
  }
  return e;
}

// Meant for values AppendNumber has refused: a finite number would be reported as an infinity.
Error NumberError(double d) {
  return Error(std::isnan(d) ? "json: unsupported value: NaN"
               : d > 0       ? "json: unsupported value: +Inf"
                             : "json: unsupported value: -Inf");
}

Error DepthError() { return Error("json: nesting depth exceeds " + std::to_string(kMaxDepth)); }

template <class J>
Status AppendTreeWith(std::string& out, const J& v, int depth) {
  // Appends directly to the caller's string, bypassing the per-thread buffer. depth is the nesting
  // already around v, so the limit covers the whole document and not just this part.
  Writer<J> w(out, false, {}, {});
  if (!w.Write(v, depth)) return errors::Fail(w.error());
  return errors::Ok();
}

Status AppendTree(std::string& out, const Value& v, int depth) { return AppendTreeWith(out, v, depth); }
Status AppendTree(std::string& out, const Ordered& v, int depth) { return AppendTreeWith(out, v, depth); }

// Tells whether writing root and reading it back would give the same tree, without doing either.
// It errs towards false, which is also the answer for some trees that would survive, such as
// deeply nested ones.
bool SameAfterRoundTrip(const Value& root) {
  // Far below both limits (kMaxDepth when writing and reading), so that a
  // tree near them takes the long way and fails there as it always has.
  constexpr size_t kShallow = 64;
  struct Item {
    const Value* v;
    size_t depth;
  };
  std::vector<Item> stack{{&root, 0}};
  while (!stack.empty()) {
    // Copies the entry, which pop_back is about to destroy. The nodes themselves are only pointed
    // at, so root must not change during the walk.
    const auto [v, depth] = stack.back();
    stack.pop_back();
    switch (v->type()) {
      case Value::value_t::null:
      case Value::value_t::boolean:
        break;
      case Value::value_t::number_float:
        if (!std::isfinite(v->get_ref<const Value::number_float_t&>())) return false;
        break;
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned:
        return false;  // read back as doubles
      case Value::value_t::string:
        // Invalid UTF-8 is replaced on writing, so such a string, or a key below, would come back
        // different.
        if (base::InvalidUtf8At(v->get_ref<const Value::string_t&>())) return false;
        break;
      case Value::value_t::array:
        // The root has depth 0, so 64 nested containers pass and a 65th gives false, even if
        // empty.
        if (depth >= kShallow) return false;
        for (const Value& item : v->get_ref<const Value::array_t&>()) stack.push_back({&item, depth + 1});
        break;
      case Value::value_t::object:
        if (depth >= kShallow) return false;
        for (const auto& [key, item] : v->get_ref<const Value::object_t&>()) {
          if (base::InvalidUtf8At(key)) return false;
          stack.push_back({&item, depth + 1});
        }
        break;
      // Binary and discarded values, which Writer refuses to write.
      default:
        return false;
    }
  }
  return true;
}

}  // namespace detail

}  // namespace svc::json
