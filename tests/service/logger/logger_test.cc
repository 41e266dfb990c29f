/*
 * Drives the public logger from call to finished line: level filtering, formatting, context
 * values, job scopes and the choice of text or JSON. The LoggerTest fixture resets the shared
 * logger state around each of its tests and collects lines in memory through its own output. Tests
 * log first, then take a copy of the lines, check their number and compare what follows the time
 * stamp. The concurrency test leaves the fixture out and captures descriptor 2 instead, to cover
 * the real output path.
 */
#include "service/logger/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "service/logger/internal/format.h"
#include "test_util.h"

namespace {

// Counts how often fmt formats it: a filtered message must not format it.
struct Counted {
  // Static because format is const and may see any Counted object; the count lasts across tests,
  // so a test sets it to zero before relying on it.
  static inline std::atomic<int> calls{0};
};

}  // namespace

// Inherits parse from the string_view formatter, so only the formatting step is replaced, and it
// adds one to the count each time it runs.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted&, fmt::format_context& ctx) const {
    ++Counted::calls;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace svc::logger {
namespace {

// The zone is not fixed in these tests, so both Z and a numeric offset match. The parentheses form
// a capture group, which shifts the numbering in any larger pattern built from this one.
const char* const kTime = R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re";

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetLogger();
    // The output holds this, so it must not be called once the fixture is gone. The line arrives
    // as a view and is copied into a string, under the lock because some tests log from other
    // threads.
    SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { testing::ResetLogger(); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The line after its time stamp, which is checked separately.
  std::string Rest(const std::string& line) {
    std::smatch m;
    // EXPECT rather than ASSERT, since the fatal form returns without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(std::regex_search(line, m, std::regex(std::string("^") + kTime + " "))) << line;
    return m.suffix();
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, WithContextOnStartupContext) {
  SetVersion("v3.0.11");
  auto ctx = NewTagContext(Context::Background(), "__main__");
  // SetLevel is not called here, so the level after a reset has to let info through.
  WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", "debug", "v3.0.11", 42);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Rest(lines[0]),
            "level=info msg=\"服务启动，运行模式：debug，版本号：v3.0.11，进程号：42\" tag=__main__ version=v3.0.11\n");
}

TEST_F(LoggerTest, WithContextCarriesEveryContextValue) {
  SetVersion("v1");
  auto err = errors::New("boom");
  // Each call wraps the context from the one before, and the innermost tag must still be found
  // through all the outer layers.
  auto ctx = NewStackContext(
      NewUserIDContext(NewTraceIDContext(NewTagContext(Context::Background(), "job"), "t-1"), "u 1"), err);
  EXPECT_EQ(FromTagContext(ctx), "job");
  EXPECT_EQ(FromTraceIDContext(ctx), "t-1");
  EXPECT_EQ(FromUserIDContext(ctx), "u 1");
  ASSERT_TRUE(FromStackContext(ctx).has_value());
  EXPECT_TRUE(FromStackContext(ctx)->Is(err));

  WithContext(ctx).Errorf("failed: {}", err);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string stack;
  // The stack text depends on the build, so the expected value is made from the error itself with
  // the same quoting the formatter uses. The message holds only boom; the trace goes into the
  // stack field.
  AppendQuotedText(stack, err.Verbose());
  ASSERT_TRUE(err.HasStack());
  EXPECT_NE(stack.find("\\n"), std::string::npos) << "the recorded stack spans lines";
  EXPECT_EQ(Rest(lines[0]),
            "level=error msg=\"failed: boom\" stack=" + stack + " tag=job trace_id=t-1 user_id=\"u 1\" version=v1\n");
}

TEST_F(LoggerTest, WithContextEmptyValues) {
  // Only the version, also when empty; empty context values are left out.
  auto ctx = NewTraceIDContext(NewTagContext(Context::Background(), ""), "");
  EXPECT_EQ(FromUserIDContext(ctx), "");
  EXPECT_FALSE(FromStackContext(ctx).has_value());
  WithContext(ctx).Infof("x");
  WithContext(Context::Background()).Warnf("");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Rest(lines[0]), "level=info msg=x version=\"\"\n");
  EXPECT_EQ(Rest(lines[1]), "level=warning version=\"\"\n");
}

TEST_F(LoggerTest, PlainFunctionsCarryNoFields) {
  SetVersion("v3.0.11");
  // Level 5 is debug, which lets the Debugf line through. The version is set as well, to show that
  // lines logged without a context leave it out.
  SetLevel(5);
  Errorf("bad {}", 1);
  Debugf("vars {}", "a=b");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Rest(lines[0]), "level=error msg=\"bad 1\"\n");
  EXPECT_EQ(Rest(lines[1]), "level=debug msg=\"vars a=b\"\n");
}

TEST_F(LoggerTest, LevelFiltering) {
  // Tries all 49 pairs. With level 3 configured, entries at 0 to 3 are written and 4 to 6 are
  // dropped. Panic and fatal entries are logged here too, so Log must return after writing them.
  Entry e(Fields{});
  for (int configured = 0; configured <= 6; ++configured) {
    SetLevel(configured);
    for (int at = 0; at <= 6; ++at) {
      lines_.clear();
      e.Log(static_cast<Level>(at), "m");
      EXPECT_EQ(Lines().size(), at <= configured ? 1u : 0u) << "configured " << configured << " entry " << at;
    }
  }
}

TEST_F(LoggerTest, FilteredMessagesAreNotFormatted) {
  Counted c;
  Counted::calls = 0;
  // At level 4 both debug calls are dropped and the count stays 0. The error then formats its
  // argument exactly once, and raising the level to 5 brings the next debug call to 2.
  SetLevel(4);
  Debugf("{}", c);
  WithContext(Context::Background()).Debugf("{}", c);
  EXPECT_EQ(Counted::calls, 0);
  EXPECT_TRUE(Lines().empty());
  Errorf("{}", c);
  EXPECT_EQ(Counted::calls, 1);
  SetLevel(5);
  Debugf("{}", c);
  EXPECT_EQ(Counted::calls, 2);
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(LoggerTest, FormatterSwitch) {
  struct Case {
    const char* format;
    bool json;
  } cases[] = {{"json", true}, {"JSON", false}, {"Json", false}, {"", false}, {"text", false}, {" json", false}};
  // The name is matched exactly, including case and spaces; anything else in the table gives text.
  // A JSON line is recognised by its opening brace.
  for (const auto& c : cases) {
    lines_.clear();
    SetFormatter(c.format);
    Errorf("e");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].front() == '{', c.json) << c.format << ": " << lines[0];
  }
  // The last table entry selected text, so JSON has to be chosen again.
  SetFormatter("json");
  lines_.clear();
  SetVersion("v3.0.11");
  WithContext(NewTagContext(Context::Background(), "__main__")).Infof("hi");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(\{"level":"info","msg":"hi","tag":"__main__","time":"[-0-9T:+Z]+","version":"v3.0.11"\}\n)")))
      << lines[0];
}

// Many threads logging long lines through the real standard-error path: every
// line arrives whole, exactly once.
TEST(LoggerConcurrency, LinesNeverInterleave) {
  testing::TempDir dir;
  testing::ResetLogger();
  constexpr int kThreads = 8, kLines = 400;
  const std::string pad(300, 'x');
  {
    // The capture lives in this inner block, so it is gone before the final reset.
    testing::CaptureFd capture(2, dir / "stderr");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it while threads run; pad can be a reference because
      // the threads are joined before it goes away.
      threads.emplace_back([t, &pad] {
        auto e = WithContext(NewTagContext(Context::Background(), "t" + std::to_string(t)));
        for (int i = 0; i < kLines; ++i) e.Infof("{} {} {}", t, i, pad);
      });
    }
    // Joining before Restore keeps late lines from missing the capture.
    for (auto& th : threads) th.join();
    capture.Restore();
    std::string text = capture.Text();
    // Group 1 is the zone inside kTime, so the thread number is group 2, the line number group 3
    // and the tag's number group 4.
    std::regex shape(std::string("^") + kTime + R"( level=info msg="(\d+) (\d+) x{300}" tag=t(\d+) version=""$)");
    std::set<std::pair<int, int>> seen;
    size_t start = 0, count = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos) << "unterminated last line";
      std::string line = text.substr(start, end - start);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      EXPECT_EQ(m[2].str(), m[4].str()) << "message and tag of one entry: " << line;
      seen.emplace(std::stoi(m[2].str()), std::stoi(m[3].str()));
      ++count;
      start = end + 1;
    }
    // 8 threads of 400 lines make 3200. The count shows that nothing is lost or added, and the
    // set, which drops repeats, shows that each pair came once.
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  }
  testing::ResetLogger();
}

TEST_F(LoggerTest, JobScopeNamesTheJobOnEveryLineOfItsThreadOnly) {
  SetVersion("v1");
  {
    // The key needs more than 32 bits, so a narrowing on the way to the line would show.
    JobScope scope({.Key = 2251799813685249,
                    .ProcessInstanceKey = 42,
                    .BpmnProcessId = "proc a",
                    .ElementId = "Task_1",
                    .Type = "system-command",
                    .Retries = 3});
    Errorf("first {}", 1);
    // Another thread's lines are not the job's.
    std::thread([] { Errorf("elsewhere"); }).join();
    {
      // Retries is left out and prints as 0. The inner job hides the outer one until this block
      // ends, after which the outer fields return.
      JobScope inner({.Key = 7, .ProcessInstanceKey = 8, .BpmnProcessId = "p", .ElementId = "e", .Type = "t"});
      Errorf("inner");
    }
    // A line's own field replaces the job's of the same name.
    Write(Level::Info, "own", {{"retries", "9"}});
    // EndJob writes no line itself; it adds outcome and durationMs to the lines that follow in
    // this scope.
    EndJob("failed");
    WithContext(Context::Background()).Errorf("end");
  }
  Errorf("after");
  EndJob("completed");  // no scope: nothing to mark
  Errorf("after again");

  // retries is kept out of this shared part because its value differs between the lines below.
  const std::string job =
      "bpmnProcessId=\"proc a\" elementId=Task_1 jobKey=2251799813685249 jobType=system-command "
      "processInstanceKey=42";
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(Rest(lines[0]), "level=error msg=\"first 1\" " + job + " retries=3\n");
  EXPECT_EQ(Rest(lines[1]), "level=error msg=elsewhere\n");
  EXPECT_EQ(Rest(lines[2]),
            "level=error msg=inner bpmnProcessId=p elementId=e jobKey=7 jobType=t processInstanceKey=8 retries=0\n");
  EXPECT_EQ(Rest(lines[3]), "level=info msg=own " + job + " retries=9\n");
  std::smatch m;
  const std::string end = Rest(lines[4]);
  ASSERT_TRUE(std::regex_match(end, m,
                               std::regex("level=error msg=end bpmnProcessId=\"proc a\" durationMs=(\\d+) "
                                          "elementId=Task_1 jobKey=2251799813685249 jobType=system-command "
                                          "outcome=failed processInstanceKey=42 retries=3 version=v1\n")))
      << end;
  EXPECT_EQ(Rest(lines[5]), "level=error msg=after\n");
  EXPECT_EQ(Rest(lines[6]), "level=error msg=\"after again\"\n");
}

// A job finished on another thread (its completion answered there) still
// names the job, and its duration counts from when the job began.
TEST_F(LoggerTest, ASavedJobGoesOnOnAnotherThread) {
  JobScope::Saved saved;
  {
    JobScope scope({.Key = 11, .ProcessInstanceKey = 12, .BpmnProcessId = "p", .ElementId = "e", .Type = "t"});
    // Saved while the scope is active, and kept in a variable outside it, so the job outlives the
    // scope that began it.
    saved = SaveJob();
  }
  // The wait lies between the job's start and EndJob. If the scope on the other thread restarted
  // the clock, durationMs would be close to 0 and fail the check for at least 30.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::thread([&] {
    {
      const JobScope scope(saved);
      EndJob("completed");
      Errorf("done");
    }
    Errorf("after");
    // A thread without a job saves none, and a scope from that changes nothing.
    const JobScope none(SaveJob());
    Errorf("none");
  }).join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  const std::string done = Rest(lines[0]);
  ASSERT_TRUE(std::regex_match(done, m,
                               std::regex("level=error msg=done bpmnProcessId=p durationMs=(\\d+) elementId=e "
                                          "jobKey=11 jobType=t outcome=completed processInstanceKey=12 retries=0\n")))
      << done;
  EXPECT_GE(std::stoi(m[1].str()), 30);
  EXPECT_EQ(Rest(lines[1]), "level=error msg=after\n");
  EXPECT_EQ(Rest(lines[2]), "level=error msg=none\n");
}

TEST_F(LoggerTest, JobScopeFieldsAreJsonMembers) {
  SetFormatter("json");
  // Numbers such as jobKey and durationMs appear as JSON strings, and the quote in the process id
  // must be escaped. The job's fields sort together with level, msg and time.
  JobScope scope(
      {.Key = 5, .ProcessInstanceKey = 6, .BpmnProcessId = "p\"q", .ElementId = "e", .Type = "t", .Retries = 1});
  EndJob("completed");
  Errorf("done");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"re(\{"bpmnProcessId":"p\\"q","durationMs":"\d+","elementId":"e",)re"
                                          R"re("jobKey":"5","jobType":"t","level":"error","msg":"done",)re"
                                          R"re("outcome":"completed","processInstanceKey":"6","retries":"1",)re"
                                          R"re("time":"[^"]+"\}\n)re")))
      << lines[0];
}

}  // namespace
}  // namespace svc::logger
