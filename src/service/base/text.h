// ASCII text helpers: letter case, white space, hex digits.
//
// Everything here works on bytes and ignores the locale, so a byte of a
// UTF-8 sequence is never mistaken for a letter or a blank. Pure functions,
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace svc::base {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// s with A-Z turned into a-z; every other byte as it is.
std::string AsciiLower(std::string_view s);
// s with a-z turned into A-Z; every other byte as it is.
std::string AsciiUpper(std::string_view s);

// True when a and b are equal once A-Z are taken as a-z.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The white space of JSON text: blank, tab, line feed, carriage return.
inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// s without leading and trailing ASCII white space (blank, \t, \n, \v, \f,
// \r): what an HTTP body or header value is trimmed of.
std::string_view TrimSpace(std::string_view s);

// s without leading and trailing bytes up to and including the blank (every
// ASCII control character but DEL, and the blank): what a path's comparison
// operand is trimmed of, so that a stray control byte is not part of it.
std::string_view TrimControlAndSpace(std::string_view s);

// The value of one hex digit (0-9, a-f, A-F), or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace svc::base
