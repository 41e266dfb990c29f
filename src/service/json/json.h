// The one JSON codec of the service.
//
// Values are nlohmann trees in which every number is a double (never an
// int64). Value keeps object members in byte order of their keys; Ordered
// keeps insertion order and is what records (structs) are written through,
// so their fields come out in declaration order.
//
// Writing is Go-compatible: "<", ">", "&" as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD, doubles in the shortest
// round-trip form, plain decimal for 1e-6 <= |x| < 1e21, exponent form
// (1e+21, 1e-7) outside; NaN and infinities are errors.
//
// Reading bounds nesting depth (no stack overflow on hostile input) and turns
// every number into a double.
//
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/errors/errors.h"

namespace svc::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using errors::Error;
using errors::Result;
using errors::Status;

// Deepest nesting the reader accepts.
inline constexpr int kMaxDepth = 10000;

Result<std::string> Marshal(const Value& v);
Result<std::string> Marshal(const Ordered& v);
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);
Result<std::string> MarshalIndent(const Ordered& v, std::string_view prefix, std::string_view indent);

// Parses one JSON text (surrounding white space allowed, nothing else).
Result<Value> Unmarshal(std::string_view text);

// Appends the JSON string literal of s (quotes included) to out.
void AppendQuoted(std::string& out, std::string_view s);
// Appends the Go-compatible form of a double; false for NaN/Inf.
bool AppendNumber(std::string& out, double d);

// ---- Reading records --------------------------------------------------------
//
// A record type T is read from a Value through a free function found by ADL:
//     Status FromJson(const Value& v, T& out);
// and written through:
//     Ordered ToJson(const T& in);
// Helpers below implement the member rules for hand-written FromJson:
// members are matched exactly, else without regard to ASCII letter case;
// unknown members are ignored; absent members leave the field untouched; a
// number for an integer field must be whole and in range; a value of the
// wrong kind is an error. null leaves the field untouched.

// Finds the member for `key` (exact match first, then case-insensitive).
const Value* FindMember(const Value& obj, std::string_view key);

Status ReadField(const Value& v, std::string& out);
Status ReadField(const Value& v, bool& out);
Status ReadField(const Value& v, double& out);
Status ReadField(const Value& v, int64_t& out);
Status ReadField(const Value& v, int32_t& out);
Status ReadField(const Value& v, uint64_t& out);
Status ReadField(const Value& v, Value& out);

// Reads the member `key` of obj into out when present (see rules above).
// `record` and `key` name the field in error texts.
template <class T>
Status ReadMember(const Value& obj, std::string_view key, T& out);

// Copies src into dst through JSON: "dst cannot be nil", "src cannot be nil",
// "unable to marshal src: %s", "unable to unmarshal into dst: %s".
template <class Dst, class Src>
Status CopyByJson(Dst* dst, const Src* src);

}  // namespace svc::json

#include "service/json/json_impl.h"
