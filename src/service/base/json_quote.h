// The JSON string literal writer shared by the codec, the path engine and
// the logger's JSON lines.
//
// Escapes '"' and '\\', writes \n \r \t as such and every other control
// byte as \u00XX, escapes "<", ">" and "&" (\u003c \u003e \u0026) so that
// the text is safe inside HTML, and U+2028 and U+2029 so that it is safe
// inside JavaScript source; every other character is copied as it is.
// Hex digits are lower case. Pure function, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace svc::base {

// What becomes of a byte that does not start a well-formed UTF-8 sequence.
enum class InvalidUtf8 {
  kReplace,  // written as \ufffd: the literal is always valid UTF-8
  kKeep,     // copied as it is: the text comes back byte for byte
};

// Appends the JSON string literal of s, quotes included, to out.
void AppendJsonQuoted(std::string& out, std::string_view s, InvalidUtf8 invalid = InvalidUtf8::kReplace);

}  // namespace svc::base
