/*
 * Checks the text helpers byte by byte: ASCII case and trimming, hex digits, UTF-8 decoding and
 * encoding, JSON quoting, and the bracketed text form of maps and lists. Most tests walk a table
 * of inputs chosen at the edges of a rule, where a slightly wrong range would show. The appending
 * helpers write to the end of a caller's string, so some cases start from a non-empty one to prove
 * that earlier text is kept.
 */
#include "service/base/text.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/base/json_quote.h"
#include "service/base/readable.h"
#include "service/base/utf8.h"

namespace svc::base {
namespace {

TEST(AsciiCase, OnlyAsciiLettersChange) {
  // "É" (C3 89) and the byte 0xC9 ("É" in Latin-1) must survive: a
  // locale-aware lower-casing would change them.
  const std::string mixed = "Key-É\xC9_zZ09";
  EXPECT_EQ(AsciiLower(mixed), "key-É\xC9_zz09");
  EXPECT_EQ(AsciiUpper(mixed), "KEY-É\xC9_ZZ09");

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The last two pairs differ only in bit 0x20, as upper and lower case letters do: "[" is 0x5B
  // and "{" is 0x7B. A fold that set that bit without checking for a letter would call them equal.
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"é", "É", false},
      {"[", "{", false},
      {"@", "`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Trim, TheTwoSetsOfBlanks) {
  struct Case {
    std::string in;
    std::string_view space;    // TrimSpace
    std::string_view control;  // TrimControlAndSpace
  };
  // The second input is the four bytes 01 1F 'x' 00, with its length given so that the final NUL
  // counts. TrimSpace leaves all four, while TrimControlAndSpace leaves only "x".
  const Case cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y", "x y"},
      {std::string("\x01\x1f"
                   "x\0",
                   4),
       std::string_view("\x01\x1f"
                        "x\0",
                        4),
       "x"},
      {"\x7fx\x7f", "\x7fx\x7f", "\x7fx\x7f"},                          // DEL is neither
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // nor is a non-breaking space
      {"   ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space);
    EXPECT_EQ(TrimControlAndSpace(c.in), c.control);
  }
}

TEST(Hex, DigitValues) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // These are the direct neighbours of the valid ranges, such as '/' just below '0' and ':' just
  // above '9', so an off-by-one bound fails here.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

TEST(Utf8, DecodesWellFormedAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    std::size_t len;  // 0: not well formed
    uint32_t cp;
  };
  // The valid rows include the lowest and highest code points of the multi-byte lengths; for
  // example C2 80 gives (2 << 6) | 0 = 0x80. U+D7FF is the last one before the surrogates.
  const Case cases[] = {
      {"A", 1, 'A'},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xc0\x80", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},      // stray continuation
      {"\xe4\xb8", 0, 0},  // cut short
      {"\xe4", 0, 0},
      {"\xf0\x90\x80", 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t cp = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(DecodeUtf8(p, c.bytes.size(), cp), c.len) << testing::PrintToString(c.bytes);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp);
      std::string back;
      // Encoding the decoded value must restore the input bytes, which checks the encoder against
      // the same table.
      AppendUtf8(back, cp);
      EXPECT_EQ(back, c.bytes);
    }
  }
}

TEST(Utf8, FindsTheFirstByteThatIsNotUtf8) {
  // The offset is where the bad sequence starts, not where the input runs out: a whole three-byte
  // character followed by E4 B8 gives 3, not 5.
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"", std::nullopt},   {"{\"a\":\"\xe4\xb8\xad\xf0\x9f\x98\x80\"}", std::nullopt},
      {"ab\xff", 2},        {"\xe4\xb8\xad\xe4\xb8", 3},  // cut short at the end
      {"x\xed\xa0\x80", 1},                               // surrogate
  };
  for (const auto& [text, at] : cases) EXPECT_EQ(InvalidUtf8At(text), at) << testing::PrintToString(text);
}

TEST(JsonQuoted, EscapesAndTheTwoWaysWithInvalidBytes) {
  struct Case {
    std::string in;
    std::string replaced;  // InvalidUtf8::kReplace
    std::string kept;      // InvalidUtf8::kKeep
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"\"\\\n\r\t", R"("\"\\\n\r\t")", R"("\"\\\n\r\t")"},
      {std::string("\b\x01\x1f\0", 4), R"("\u0008\u0001\u001f\u0000")", R"("\u0008\u0001\u001f\u0000")"},
      {"<a&b>/\x7f", "\"\\u003ca\\u0026b\\u003e/\x7f\"", "\"\\u003ca\\u0026b\\u003e/\x7f\""},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"设备😀", "\"设备😀\"", "\"设备😀\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")",
       "\"a\xff"
       "b\""},
      {"\xe4\xb8", R"("\ufffd\ufffd")", "\"\xe4\xb8\""},
      // A bad lead byte right before a separator: the separator is still escaped.
      {"\xf0\xe2\x80\xa8", R"("\ufffd\u2028")", "\"\xf0\\u2028\""},
      {"\xed\xa0\x80<", R"("\ufffd\ufffd\ufffd\u003c")", "\"\xed\xa0\x80\\u003c\""},
  };
  for (const auto& c : cases) {
    std::string replaced = "x";
    AppendJsonQuoted(replaced, c.in);
    EXPECT_EQ(replaced, "x" + c.replaced) << testing::PrintToString(c.in);
    std::string kept;
    AppendJsonQuoted(kept, c.in, InvalidUtf8::kKeep);
    EXPECT_EQ(kept, c.kept) << testing::PrintToString(c.in);
  }
}

TEST(Readable, MapsAndLists) {
  auto plain = [](std::string& out, const std::string& v) { out += v; };
  std::string out;
  AppendMapText(out, std::map<std::string, std::string>{}, plain);
  EXPECT_EQ(out, "map[]");
  out.clear();
  // The entries are given out of order, but std::map iterates by key, so "a" comes first. Its
  // empty value leaves "a:" before the separating space, and "x y" is not quoted.
  AppendMapText(out, std::map<std::string, std::string>{{"b", "2"}, {"a", ""}, {"c", "x y"}}, plain);
  EXPECT_EQ(out, "map[a: b:2 c:x y]");

  // Nested: a map whose values are lists.
  out = ">";
  std::map<std::string, std::vector<std::string>> nested{{"k", {"1", "2"}}, {"e", {}}};
  // The value writer receives the same output string, so each inner list lands right after its key
  // and colon; an empty list still prints its brackets.
  AppendMapText(out, nested,
                [&](std::string& o, const std::vector<std::string>& list) { AppendListText(o, list, plain); });
  EXPECT_EQ(out, ">map[e:[] k:[1 2]]");
}

}  // namespace
}  // namespace svc::base
