// The one JSON codec of the service.
//
// Values are nlohmann trees in which every number is a double (never an
// int64). Value keeps object members in byte order of their keys; Ordered
// keeps insertion order and is what records (structs) are written through,
// so their fields come out in declaration order.
//
// Writing is Go-compatible: "<", ">", "&" as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by \ufffd, control characters as
// \n \r \t or \u00XX, doubles in the shortest round-trip form, plain decimal
// for 1e-6 <= |x| < 1e21, exponent form (1e+21, 1e-7) outside; NaN and
// infinities are errors. Integers that a caller stored as int64/uint64 are
// written as exact integers.
//
// Reading accepts exactly one JSON text (RFC 8259; surrounding white space
// allowed), bounds nesting depth at kMaxDepth without recursing (no stack
// overflow on hostile input), turns every number into the nearest double,
// replaces invalid UTF-8 and unpaired surrogate escapes by U+FFFD, and lets
// the last of duplicate object members win.
//
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"

namespace svc::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using errors::Error;
using errors::Result;
using errors::Status;

// Deepest nesting the reader accepts (and the writer walks).
inline constexpr int kMaxDepth = 10000;

Result<std::string> Marshal(const Value& v);
Result<std::string> Marshal(const Ordered& v);
// Go's MarshalIndent layout: every element on its own line starting with
// prefix and one indent per level, "key": value, empty containers as {} and
// [], no prefix before the first line and no trailing newline.
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);
Result<std::string> MarshalIndent(const Ordered& v, std::string_view prefix, std::string_view indent);

// Parses one JSON text (surrounding white space allowed, nothing else).
Result<Value> Unmarshal(std::string_view text);

// Appends the JSON string literal of s (quotes included) to out.
void AppendQuoted(std::string& out, std::string_view s);
// Appends the Go-compatible form of a double; false (nothing appended) for
// NaN/Inf.
bool AppendNumber(std::string& out, double d);

// ---- Records ----------------------------------------------------------------
//
// A record type T is read from a Value through a free function found by ADL
// (declare it right beside T, before any use of the helpers below with T):
//     Status FromJson(const Value& v, T& out);   // v is always an object
// and written through:
//     Ordered ToJson(const T& in);
// With those, Marshal(record), Unmarshal(text, record), ReadField/ReadMember
// of records (also inside optional, vector and map) and CopyByJson work.
//
// Reading rules (Go's): members are matched exactly, else without regard to
// ASCII letter case; unknown members are ignored; absent members leave the
// field untouched; a number for an integer field must be whole and within
// the field's range; a value of the wrong kind is an error naming the field
// ("json: cannot unmarshal string into field command.retry of type int64").
// null leaves a text, number, bool or record untouched and empties an
// optional, a vector, a map or a Value.

// Finds the member for `key` (exact match first, then case-insensitive);
// nullptr when obj is not an object or has no such member.
const Value* FindMember(const Value& obj, std::string_view key);

Status ReadField(const Value& v, std::string& out);
Status ReadField(const Value& v, bool& out);
Status ReadField(const Value& v, double& out);
Status ReadField(const Value& v, float& out);
Status ReadField(const Value& v, Value& out);
// Every integer type except bool: whole numbers within range only.
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Status ReadField(const Value& v, I& out);
template <class T>
Status ReadField(const Value& v, std::optional<T>& out);
template <class T>
Status ReadField(const Value& v, std::vector<T>& out);
template <class T>
Status ReadField(const Value& v, std::map<std::string, T, std::less<>>& out);
template <class T>
Status ReadField(const Value& v, std::map<std::string, T>& out);
// Records (types with an ADL FromJson).
template <class T>
requires requires(const Value& v, T& t) { FromJson(v, t); }
Status ReadField(const Value& v, T& out);

// Reads the member `key` of obj into out when present (see rules above).
template <class T>
Status ReadMember(const Value& obj, std::string_view key, T& out);

// The Ordered form of a field value for hand-written ToJson: texts, numbers
// (as doubles), bools, Value, optional (nullopt → null), vector (always an
// array: wrap it in optional where an absent list must be written as null),
// map (an object, keys in byte order) and records (ToJson).
template <class T>
Ordered ToOrdered(const T& v);

// ---- Writing straight to text ------------------------------------------------
//
// A record may also declare, beside ToJson, by ADL:
//     Status WriteJson(std::string& out, const T& in, int depth);
// appending exactly what Marshal(ToJson(in)) writes, errors included, without
// building the tree (MemberWriter does the work). depth is the nesting of the
// value the record sits in (0 at the top), so the depth limit counts as in
// the tree.
template <class T>
concept HasWriteJson = requires(std::string& out, const T& t, int depth) {
  { WriteJson(out, t, depth) } -> std::same_as<Status>;
};

// Appends the text of v: what Marshal(ToOrdered(v)) writes, and its errors
// (out then holds a partial text). Records without WriteJson go through
// ToJson.
template <class T>
Status AppendJson(std::string& out, const T& v, int depth = 0);
Status AppendJson(std::string& out, const Value& v, int depth = 0);
Status AppendJson(std::string& out, const Ordered& v, int depth = 0);

// Writes one record's object into out member by member, in the order given,
// as Marshal writes it from ToJson. The first error stops it; Close returns
// it, or closes the object.
class MemberWriter {
 public:
  MemberWriter(std::string& out, int depth);
  MemberWriter(const MemberWriter&) = delete;
  MemberWriter& operator=(const MemberWriter&) = delete;

  template <class T>
  MemberWriter& operator()(std::string_view key, const T& field);
  Status Close();

 private:
  void Key(std::string_view key);

  std::string& out_;
  int depth_;  // the depth of the object's members
  bool first_ = true;
  Status status_;
};

// Records and other field types written/read through the rules above.
template <class T>
Result<std::string> Marshal(const T& v);
template <class T>
Status Unmarshal(std::string_view text, T& out);

// Copies src into dst through JSON. Fails with "dst cannot be nil", "src
// cannot be nil", or "unable to marshal src: " / "unable to unmarshal into
// dst: " followed by the codec's error text. Src and Dst are Value, Ordered
// (src only) or anything ReadField/ToOrdered accept.
template <class Dst, class Src>
Status CopyByJson(Dst* dst, const Src* src);

}  // namespace svc::json

#include "service/json/internal/json_impl.h"
