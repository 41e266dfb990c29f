/*
 * Turns text into single escaped lines and charges them to a byte budget. Start sets the budget,
 * Line spends it through AppendEscaped, and Finish reports what was left out and clears the
 * counters.
 */
#include "service/script/internal/output.h"

#include <fmt/format.h>

#include <ctime>

namespace svc::script::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of s, 0 if none.
size_t SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Checks the bounds first, so a sequence cut off at the end of s gives 0 and is not read past
  // the end.
  const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  // The narrowed second byte rejects overlong forms after e0 and f0, surrogates after ed, and
  // values above U+10FFFF after f4.
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c >= 0xe1 && c <= 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

size_t AppendEscaped(std::string& out, std::string_view text, size_t room) {
  size_t i = 0;
  char esc[8];
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view piece;
    size_t consumed = 1;
    if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      fmt::format_to(esc, "\\u00{}{}", kHex[c >> 4], kHex[c & 0xf]);
      piece = std::string_view(esc, 6);
    } else if (c < 0x80) {
      piece = text.substr(i, 1);
    } else {
      consumed = SequenceLength(text.substr(i));
      // Only the one bad byte is consumed, so decoding picks up again at the next: e2 28 comes out
      // as \xe2 followed by "(".
      if (consumed == 0) {
        consumed = 1;
        fmt::format_to(esc, "\\x{}{}", kHex[c >> 4], kHex[c & 0xf]);
        piece = std::string_view(esc, 4);
      } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
        // C1 controls (U+0080..U+009F) steer terminals as ESC sequences do.
        const auto low = static_cast<unsigned char>(text[i + 1]);
        fmt::format_to(esc, "\\u00{}{}", kHex[low >> 4], kHex[low & 0xf]);
        piece = std::string_view(esc, 6);
      } else if (c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
        // Line and paragraph separators end a line for some readers.
        piece = static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      } else {
        piece = text.substr(i, consumed);
      }
    }
    // A piece goes in whole or not at all: with 3 bytes of room, an ESC, which needs 6, ends the
    // loop.
    if (piece.size() > room) break;
    out += piece;
    room -= piece.size();
    i += consumed;
  }
  return i;
}

std::string ConsoleTimestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Output::Start(size_t limit) {
  limit_ = limit;
  left_ = limit;
  dropped_ = 0;
}

void Output::Line(FILE* stream, std::string_view prefix, std::string_view text, uint64_t cut) {
  dropped_ += cut;
  // The prefix and the line feed must fit, or nothing of the line is written.
  if (left_ < prefix.size() + 1) {
    dropped_ += prefix.size() + text.size() + 1;
    left_ = 0;
    return;
  }
  std::string line(prefix);
  // One byte is held back for the line feed: with 50 bytes left and a prefix of 20, the escaped
  // text may take 29.
  const size_t consumed = AppendEscaped(line, text, left_ - prefix.size() - 1);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  left_ -= line.size();
  // Bytes the caller cut off end the output too, even if the remaining text fitted. Dropped text
  // is counted in its unescaped length.
  if (consumed < text.size() || cut > 0) {
    // The limit is reached: nothing more of this evaluation is written.
    dropped_ += text.size() - consumed;
    // With nothing left, each later call takes the early return above, since even an empty prefix
    // needs one byte for the line feed.
    left_ = 0;
  }
}

void Output::Finish() {
  // The note is written outside the budget, which may be used up by now.
  if (dropped_ > 0) {
    std::string note = ConsoleTimestamp();
    note += fmt::format("脚本输出超过 {} 字节的上限,其余 {} 字节未写出\n", limit_, dropped_);
    std::fwrite(note.data(), 1, note.size(), stderr);
  }
  left_ = 0;
  dropped_ = 0;
}

}  // namespace svc::script::internal
