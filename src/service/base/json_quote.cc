/*
 * Writes a JSON string literal in one pass, looking up the class of each byte in a constexpr
 * table. In the loop, start marks the first byte not yet written and i the scan position, so a
 * plain run is flushed by one append before an escape and at the end. AppendJsonQuoted picks the
 * instantiation, which settles the invalid-byte policy outside the loop.
 */
#include "service/base/json_quote.h"

#include <cstdint>

#include "service/base/text.h"
#include "service/base/utf8.h"

namespace svc::base {

namespace {

// Class of each byte inside a string literal being written: 0 copied as is,
// 1 escaped, 2 first byte of a (possibly invalid) UTF-8 sequence.
struct WriteClasses {
  uint8_t c[256];
  constexpr WriteClasses() : c{} {
    for (int i = 0; i < 256; ++i) c[i] = i < 0x20 ? 1 : i >= 0x80 ? 2 : 0;
    c[static_cast<uint8_t>('"')] = 1;
    c[static_cast<uint8_t>('\\')] = 1;
    c[static_cast<uint8_t>('<')] = 1;
    c[static_cast<uint8_t>('>')] = 1;
    c[static_cast<uint8_t>('&')] = 1;
  }
};
constexpr WriteClasses kWrite;

inline void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      const char e[6] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xF]};
      out.append(e, 6);
    }
  }
}

// Runs of bytes that need nothing are appended whole.
template <InvalidUtf8 kInvalid>
void AppendQuotedWith(std::string& out, std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t start = 0, i = 0;
  while (i < n) {
    const uint8_t k = kWrite.c[b[i]];
    if (k == 0) {
      ++i;
      continue;
    }
    if (k == 1) {
      out.append(s.data() + start, i - start);
      AppendEscape(out, b[i]);
      // Moves past the escaped byte so that the next flush does not copy it raw.
      start = ++i;
      continue;
    }
    uint32_t cp = 0;
    const std::size_t len = DecodeUtf8(b + i, n - i, cp);
    if (len == 0) {
      if constexpr (kInvalid == InvalidUtf8::kReplace) {
        out.append(s.data() + start, i - start);
        out.append("\\ufffd", 6);
        start = i + 1;
      }
      ++i;
      continue;
    }
    // Both are valid UTF-8 of three bytes, so they are caught after decoding and skipped by len.
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

}  // namespace

void AppendJsonQuoted(std::string& out, std::string_view s, InvalidUtf8 invalid) {
  if (invalid == InvalidUtf8::kReplace) {
    AppendQuotedWith<InvalidUtf8::kReplace>(out, s);
  } else {
    AppendQuotedWith<InvalidUtf8::kKeep>(out, s);
  }
}

}  // namespace svc::base
