/*
 * Checks AppendEscaped, which appends text to a string with control characters, line separators
 * and invalid UTF-8 spelled out as escapes. It returns how many input bytes it used: all of them
 * without a limit, fewer when the next piece no longer fits.
 */
#include "service/script/internal/output.h"

#include <gtest/gtest.h>

namespace svc::script::internal {
namespace {

TEST(AppendEscaped, EscapesWhatCouldEndOrSteerALine) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The explicit length of 5 keeps the embedded zero byte and the x after it, where a plain
  // literal would end at the zero.
  const Case cases[] = {
      {"plain 值 text", "plain 值 text"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x1b[31mred\x7f", "\\u001b[31mred\\u007f"},
      {"csi\xc2\x9b[2J", "csi\\u009b[2J"},   // C1 control
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},  // not a control
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u2028par\\u2029"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},                     // not UTF-8
      {"over\xed\xa0\x80long", "over\\xed\\xa0\\x80long"},  // a surrogate's encoding
      {"emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(AppendEscaped(out, c.in), c.in.size());
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(AppendEscaped, StopsAtTheRoomWithoutSplitting) {
  std::string out;
  EXPECT_EQ(AppendEscaped(out, "ab\ncd", 3), 2u);  // "\n" needs two bytes
  EXPECT_EQ(out, "ab");
  // Needed because the function appends and would otherwise keep the "ab" from the step before.
  out.clear();
  EXPECT_EQ(AppendEscaped(out, "值值", 4), 3u);  // one three-byte character
  EXPECT_EQ(out, "值");
}

}  // namespace
}  // namespace svc::script::internal
