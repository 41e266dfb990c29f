// What the fuzz targets share: the property check that stops the run, an
// input splitter, and oracles that do not come from the code under test.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

// A property violation: printed, then abort(), which libFuzzer reports as
// a crash (keeping the input) and the replay test as a failed run.
#define FUZZ_CHECK(cond, ...)                                                            \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: property violated: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                                 \
      std::fputc('\n', stderr);                                                          \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The text before the first line feed and the text after it (all of it and
// "" when there is none), so corpus files stay readable: one short line,
// then a document.
inline std::pair<std::string_view, std::string_view> SplitLine(std::string_view s) {
  const size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return {s, {}};
  return {s.substr(0, nl), s.substr(nl + 1)};
}

// Strict RFC 8259 with well-formed UTF-8, as a second reader judges it
// (nlohmann's lexer rejects ill-formed UTF-8 inside strings; its parser is
// iterative, so depth does not matter). That reader takes a NUL byte for
// the end of the input; JSON allows one nowhere, not even inside a string.
inline bool ValidJson(std::string_view text) {
  return text.find('\0') == std::string_view::npos && nlohmann::json::accept(text.begin(), text.end());
}

// The JSON grammar alone, which is what the readers of the service check
// (they take ill-formed UTF-8 as U+FFFD, and leave the range of a number to
// whoever reads it): as ValidJson, except that bytes above 0x7F, a \u
// escape of an unpaired surrogate and an exponent out of a double's range
// are let through. Each such byte becomes "#", which is fine in a string
// and wrong anywhere else, as the byte was; each exponent becomes 0.
inline bool ValidJsonGrammar(std::string_view text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string copy;
  copy.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) > 0x7F) {
      copy += '#';
    } else if (inString && c == '\\' && i + 1 < text.size()) {
      copy += c;
      copy += text[++i];
      if (text[i] == 'u' && i + 4 < text.size() && hex(text[i + 1]) && hex(text[i + 2]) && hex(text[i + 3]) &&
          hex(text[i + 4])) {
        const unsigned cp = static_cast<unsigned>(std::stoul(std::string(text.substr(i + 1, 4)), nullptr, 16));
        copy += cp >= 0xD800 && cp <= 0xDFFF ? std::string("0041") : std::string(text.substr(i + 1, 4));
        i += 4;
      }
    } else if (c == '"') {
      inString = !inString;
      copy += c;
    } else if (!inString && (c == 'e' || c == 'E') && !copy.empty() && (digit(copy.back()) || copy.back() == '.')) {
      copy += c;
      size_t j = i + 1;
      if (j < text.size() && (text[j] == '+' || text[j] == '-')) copy += text[j++];
      if (j < text.size() && digit(text[j])) {
        while (j < text.size() && digit(text[j])) ++j;
        copy += '0';
      }
      i = j - 1;
    } else {
      copy += c;
    }
  }
  return ValidJson(copy);
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF), written out here rather than borrowed from the code under test.
inline bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace fuzz
