/*
 * Builds JavaScript source as plain strings. PropertyAccess relies on QuoteJsString for its key,
 * while FunctionSource pastes the body unescaped, so the body must already be JavaScript.
 */
#include "service/script/js_source.h"

namespace svc::script {

std::string QuoteJsString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end a line for older parsers.
    if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes; the loop's own increment passes the lead byte.
      i += 2;
      continue;
    }
    // Bytes of other multi-byte characters pass through here one at a time, so their UTF-8 stays
    // intact.
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

std::string PropertyAccess(std::string_view name) {
  std::string out = "c[";
  out += QuoteJsString(name);
  out += ']';
  return out;
}

std::string FunctionSource(std::string_view body) {
  std::string out = "function handler(c) { return ";
  out += body;
  out += " }";
  return out;
}

}  // namespace svc::script
