// Low-level scanning of JSON text, shared by the path engine and the
// modifiers. Positions are byte offsets into the text; kBad marks malformed
// or truncated input. Nothing here recurses or allocates (except the
// functions that append to a caller's string).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/base/text.h"

namespace svc::jsonpath::scan {

inline constexpr size_t kBad = std::string_view::npos;

inline size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && base::IsJsonSpace(s[i])) ++i;
  return i;
}

// `i` is just after an opening quote. Returns the position of the closing
// quote, or kBad when there is none; sets *escaped when the string holds a
// backslash.
size_t StringEnd(std::string_view s, size_t i, bool* escaped);

// `i` is at "{" or "[". Returns the position just after the matching closing
// bracket (brackets are counted, not paired by kind), or kBad.
size_t ContainerEnd(std::string_view s, size_t i);

// `obj` is at "{". Finds the member named `key` (compared with the key text
// as written) without stopping at every member: returns the position of its
// value, or kBad. When several members have that name, the first one written
// without escapes is found. *sure tells whether kBad is final; it is false
// when the object holds a backslash (the key may be written with escapes),
// is unterminated, or the machine has no vector scanner; the caller must
// then walk the members.
size_t MemberValue(std::string_view s, size_t obj, std::string_view key, bool* sure);

// `i` is at the first character of a number or literal. Returns the end of
// the run of characters that can belong to one.
size_t ScalarEnd(std::string_view s, size_t i);

// `i` is at the first character of a value. Returns the position just after
// it, or kBad when no value starts there or it is truncated.
size_t ValueEnd(std::string_view s, size_t i);

// Appends the decoded content of a string body (the text between its quotes).
// Unknown escapes keep the escaped character; lone surrogates become U+FFFD.
void AppendUnescaped(std::string& out, std::string_view body);

// True when `s` is exactly one valid JSON value, white space around it
// allowed. Iterative: any depth.
bool ValidJson(std::string_view s);

// Wildcard match: "*" any run, "?" one UTF-8 character, "\" makes the next
// pattern character literal. Linear backtracking on the last "*" only, so no
// pattern can make it explode.
bool WildcardMatch(std::string_view text, std::string_view pattern);

}  // namespace svc::jsonpath::scan
