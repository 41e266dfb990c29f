/*
 * Turns single log records into text and JSON lines and compares the results exactly, with no
 * logger in between. Tables of inputs cover the time, quoting and level name helpers. The
 * LineShape tests then format whole records at a fixed local time, checking key order, escapes and
 * the closing newline.
 */
#include "service/logger/internal/format.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace svc::logger {
namespace {

using namespace std::chrono_literals;
using testing::LocalTime;
using testing::ScopedTZ;

TEST(FormatTime, LocalRfc3339WithOffset) {
  // 2026-12-15T22:40:01.750Z in several zones; fractions are dropped.
  auto t = std::chrono::system_clock::from_time_t(1797374401) + 750ms;
  // POSIX zone strings have the opposite sign to the output: CST-8 is eight hours ahead of UTC, so
  // 22:40:01 becomes 06:40:01+08:00 on the next day.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"CST-8", "2026-12-16T06:40:01+08:00"},
      {"UTC", "2026-12-15T22:40:01Z"},
      {"XYZ+3:30", "2026-12-15T19:10:01-03:30"},
      {"NST-5:45", "2026-12-16T04:25:01+05:45"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatTime(t), c.want) << c.tz;
  }
}

// Dropping the fraction toward zero would give 1970-01-01T00:00:00Z, so times before the epoch
// need a floor.
TEST(FormatTime, BeforeTheEpochRoundsDown) {
  ScopedTZ tz("UTC");
  EXPECT_EQ(FormatTime(std::chrono::system_clock::from_time_t(0) - 1ms), "1969-12-31T23:59:59Z");
}

TEST(TextValue, BareOrQuoted) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"abc", "abc"},
      {"AZaz09-._/@^+", "AZaz09-._/@^+"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"k=v", R"("k=v")"},
      {"06:40", R"("06:40")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"服务启动，运行模式", "\"服务启动，运行模式\""},
      {"é😀", "\"é😀\""},
      {"\xff", R"("\xff")"},
      {"a\xc0\xafz", R"("a\xc0\xafz")"},      // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xe4\xb8", R"("\xe4\xb8")"},          // truncated
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD is printable
      {"\xc2\xa0|\xe2\x80\xa8|\xef\xbb\xbf", R"("\u00a0|\u2028|\ufeff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    // AppendQuotedText adds the quotes itself; whether to quote is the caller's decision, made
    // through NeedsQuoting.
    if (NeedsQuoting(c.in)) {
      AppendQuotedText(out, c.in);
    } else {
      out = c.in;
    }
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

class LineShape : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the zone is set before LocalTime computes t_.
  ScopedTZ tz_{"CST-8"};
  std::chrono::system_clock::time_point t_ = LocalTime(2026, 12, 16, 6, 40, 1);
};

TEST_F(LineShape, TextOrdersFixedKeysThenFieldsByKey) {
  Fields f{{"version", "v3.0.11"}, {"tag", "__main__"}, {"stack", "boom\nframe"}, {"a", ""}};
  EXPECT_EQ(FormatText({t_, Level::Info, "服务退出", &f}),
            "time=\"2026-12-16T06:40:01+08:00\" level=info msg=\"服务退出\" a=\"\" stack=\"boom\\nframe\" "
            "tag=__main__ version=v3.0.11\n");
}

TEST_F(LineShape, TextLeavesOutEmptyMessage) {
  Fields f{{"k", "v"}};
  EXPECT_EQ(FormatText({t_, Level::Warning, "", &f}), "time=\"2026-12-16T06:40:01+08:00\" level=warning k=v\n");
  EXPECT_EQ(FormatText({t_, Level::Debug, "done", nullptr}),
            "time=\"2026-12-16T06:40:01+08:00\" level=debug msg=done\n");
}

TEST_F(LineShape, FieldsNamedLikeFixedKeysMoveAside) {
  // The prefix keeps a field from repeating a fixed key. Text leaves the fixed keys in front,
  // while JSON sorts them among the fields, so fields.level precedes level.
  Fields f{{"msg", "x"}, {"time", "y"}, {"level", "z"}};
  EXPECT_EQ(FormatText({t_, Level::Error, "m", &f}),
            "time=\"2026-12-16T06:40:01+08:00\" level=error msg=m fields.level=z fields.msg=x fields.time=y\n");
  EXPECT_EQ(FormatJSON({t_, Level::Error, "m", &f}),
            R"({"fields.level":"z","fields.msg":"x","fields.time":"y","level":"error","msg":"m",)"
            R"("time":"2026-12-16T06:40:01+08:00"}
)");
}

TEST_F(LineShape, JsonMembersInKeyOrderWithEscapes) {
  Fields f{{"version", "v3.0.11"}, {"tag", "__main__"}, {"Z", "1"}, {"stack", "a<b>&\"\\\n\t\x01"}};
  EXPECT_EQ(FormatJSON({t_, Level::Info, "x\xff\xe2\x80\xa8y 中", &f}),
            R"({"Z":"1","level":"info","msg":"x\ufffd\u2028y 中","stack":"a\u003cb\u003e\u0026\"\\\n\t\u0001",)"
            R"("tag":"__main__","time":"2026-12-16T06:40:01+08:00","version":"v3.0.11"}
)");
}

TEST_F(LineShape, JsonKeepsEmptyMessage) {
  EXPECT_EQ(FormatJSON({t_, Level::Trace, "", nullptr}),
            "{\"level\":\"trace\",\"msg\":\"\",\"time\":\"2026-12-16T06:40:01+08:00\"}\n");
}

TEST(LevelName, AllLevels) {
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(LevelName(static_cast<Level>(i)), names[i]);
}

}  // namespace
}  // namespace svc::logger
