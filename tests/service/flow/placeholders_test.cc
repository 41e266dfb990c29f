/*
 * Checks how placeholders are found in text, stripped of their delimiters and replaced, and how
 * numbers and JSON values are written as text. The search and number tests compare tables of
 * inputs with exact results, and each number is also read back to show that its value survived.
 * The tests share no state.
 */
#include "service/flow/placeholders.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "service/flow/text_form.h"

namespace svc::flow {
namespace {

struct FindCase {
  const Pattern* pattern;
  std::string text;
  // Expected matches from left to right, delimiters included; empty when nothing matches.
  std::vector<std::string> matches;
};

TEST(Placeholders, FindsShortestRunsWithoutLineFeeds) {
  // In "{{a}}}" the run ends at the first "}}", leaving one brace outside. In "$${a}" the first
  // "$" has no "{" after it, so the match starts at index 1.
  const std::vector<FindCase> cases = {
      {&Reg, "no delimiters at all", {}},
      {&Reg, "${a}", {"${a}"}},
      {&Reg, "${a}${a}", {"${a}", "${a}"}},
      {&Reg, "x${a}-${b.c}y", {"${a}", "${b.c}"}},
      {&Reg, "${}", {}},                // the run is never empty
      {&Reg, "${}x}", {"${}x}"}},       // ... so the first "}" can be part of it
      {&Reg, "${a${b}}", {"${a${b}"}},  // shortest run: ends at the first "}"
      {&Reg, "${a\nb}", {}},            // never across a line feed
      {&Reg, "${a\n${b}", {"${b}"}},    // a later start on the next line matches
      {&Reg, "$${a}", {"${a}"}},
      {&RegTemplate, "{{a}}", {"{{a}}"}},
      {&RegTemplate, "{{a}b}}", {"{{a}b}}"}},
      {&RegTemplate, "{{a}}}", {"{{a}}"}},
      {&RegTemplate, "{{{a}}", {"{{{a}}"}},  // leftmost start wins
      {&RegScripts, "{#${a}+1#}${b}", {"{#${a}+1#}"}},
      {&RegScripts, "{##}", {}},
      {&RegScripts, "{###}", {"{###}"}},
      {&RegJS, "<js>1</js><js>2</js>", {"<js>1</js>", "<js>2</js>"}},
      {&RegJS, "<js></js>", {}},
      {&RegJS, "<js>a\n</js>", {}},
  };
  for (const auto& c : cases) {
    auto found = c.pattern->FindAll(c.text);
    std::vector<std::string> got(found.begin(), found.end());
    EXPECT_EQ(got, c.matches) << c.pattern->Open() << " in " << c.text;
  }
}

TEST(Placeholders, TrimRemovesOnlyPresentDelimiters) {
  EXPECT_EQ(TrimSymbol("${a.b}"), "a.b");
  EXPECT_EQ(TrimTemplateSymbol("{{a}}"), "a");
  EXPECT_EQ(TrimScriptSymbol("{#1+2#}"), "1+2");
  EXPECT_EQ(TrimJsSymbol("<js>x</js>"), "x");
  // Each end is trimmed on its own, so a lone closing or opening delimiter goes too.
  EXPECT_EQ(TrimSymbol("a}"), "a");
  EXPECT_EQ(TrimSymbol("${a"), "a");
}

TEST(Placeholders, ReplaceAllIsOnePassLeftToRight) {
  EXPECT_EQ(ReplaceAll("@#$@#$x", "@#$", "$"), "$$x");
  // The match at index 0 uses up two letters and the search resumes at index 2, where a single "a"
  // is left.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  // Inserted text is not searched again; otherwise a replacement containing its own pattern would
  // never finish.
  EXPECT_EQ(ReplaceAll("${a}", "${a}", "${a}${a}"), "${a}${a}");
}

TEST(TextForm, PlainNumberHasTheShortestDigitsAndNoExponent) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {12, "12"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      {1e22, "10000000000000000000000"},
      // Not exactly representable: the shortest digits, then zeros, rather
      // than the exact binary value.
      {1e23, "100000000000000000000000"},
      {-1e23, "-100000000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1180591620717411303424.0, "1180591620717411300000"},  // 2^70
      {1e100, "1" + std::string(100, '0')},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 reads as 2^53
      {1e-7, "0.0000001"},
      {2.5e-5, "0.000025"},
      {-1.5e-10, "-0.00000000015"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) {
    const std::string text = PlainNumber(c.value);
    // Only this comparison can catch a lost sign on -0.0, because -0.0 == 0 holds for doubles.
    EXPECT_EQ(text, c.text) << c.value;
    double back = 0;
    // If parsing fails, back stays 0 and the next check fails for the nonzero rows.
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, c.value) << text;  // reads back to the same value
  }
}

TEST(TextForm, ReadableValueFollowsLogConventions) {
  auto v = json::Unmarshal(R"({"b":[1,"x",null],"a":true,"c":{"d":0.5}})");
  ASSERT_TRUE(v.has_value());
  // Keys come out in ascending order although the input starts with "b"; strings lose their quotes
  // and null becomes <nil>.
  EXPECT_EQ(ReadableValue(*v), "map[a:true b:[1 x <nil>] c:map[d:0.5]]");
}

}  // namespace
}  // namespace svc::flow
