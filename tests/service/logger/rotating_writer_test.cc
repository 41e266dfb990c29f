/*
 * Exercises a log writer that splits its output into files named by local wall-clock period,
 * numbers further files within a period by size, points a symlink at the current file and cleans
 * up old ones. The tests share a fixture that gives each of them a fresh directory and a settable
 * clock, which the writer reads through a callback, so moving the clock between writes is what
 * crosses a period boundary. Results are judged from the directory: file names, contents and link
 * target. Clean-up results are read only after waiting for the clean-up to finish; otherwise the
 * listing could be taken too early.
 */
#include "service/logger/rotating_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include "test_util.h"

namespace svc::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalTime;
using testing::ReadFile;
using Clock = std::chrono::system_clock;

class RotationTest : public ::testing::Test {
 protected:
  // The callback captures the fixture, so a later change to now_ is seen by a writer that already
  // exists; the writer must therefore not outlive the test body. If New fails, the failure is
  // recorded and null is returned.
  std::unique_ptr<RotatingWriter> Make(RotationOptions o) {
    o.Now = [this] { return now_; };
    auto w = RotatingWriter::New(std::move(o));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Text());
    return w ? std::move(*w) : nullptr;
  }
  RotationOptions Options() {
    RotationOptions o;
    o.OutputFile = dir_ / "logs/cmd.log";
    o.RotationTime = 60;
    return o;
  }
  // The ASSERT returns from this helper only, so after a failed write the calling test still runs
  // on to its own checks and closing steps.
  void Write(RotatingWriter& w, const std::string& s) {
    auto st = w.Write(s);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  // Lists one level only and includes links, directories and lock files, so comparing against the
  // full set also catches stray leftovers.
  std::set<std::string> Files(const std::string& sub = "logs") {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / sub)) names.insert(e.path().filename().string());
    return names;
  }
  std::string LinkTarget(const std::string& path) { return fs::read_symlink(path).string(); }
  // The temporary stream is closed at the end of its statement, before utimensat runs. Were it
  // still open, the later flush would overwrite the chosen modification time. The time is cut to
  // whole seconds.
  void Touch(const std::string& path, Clock::time_point mtime) {
    std::ofstream(path) << "old\n";
    struct timespec ts[2];
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
    ts[0] = ts[1] = {static_cast<time_t>(secs), 0};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }

  // Must be declared before now_: members are initialised in declaration order, and LocalTime has
  // to read 06:40:01 in this zone, which is eight hours ahead of UTC.
  testing::ScopedTZ tz_{"CST-8"};
  testing::TempDir dir_;
  Clock::time_point now_ = LocalTime(2026, 12, 16, 6, 40, 1);
};

TEST_F(RotationTest, PeriodNamesFollowLocalWallClock) {
  struct Case {
    int64_t minutes;
    const char* want;
  } cases[] = {
      {60, "202612160600"}, {1440, "202612160000"},  // local midnight, not 08:00 as UTC alignment would give
      {15, "202612160630"}, {7, "202612160637"},     // multiples of 7 minutes from the epoch, local time
      {1, "202612160640"},  {0, "202612160640"},
  };
  for (const auto& c : cases) {
    auto o = Options();
    o.RotationTime = c.minutes;
    auto w = Make(o);
    EXPECT_EQ(w->PeriodFileName(now_), o.OutputFile + "." + c.want) << c.minutes;
  }
  // Under UTC the same wall-clock rules give UTC midnight.
  testing::ScopedTZ utc("UTC");
  auto o = Options();
  o.RotationTime = 1440;
  // now_ is a fixed instant, so changing the zone changes its wall-clock reading: 06:40 on the
  // 16th at UTC+8 is 22:40 on the 15th in UTC, hence the earlier date in the name.
  EXPECT_EQ(Make(o)->PeriodFileName(now_), o.OutputFile + ".202612150000");
}

TEST_F(RotationTest, SwitchesByPeriodAndLinksTheCurrentFile) {
  auto w = Make(Options());
  EXPECT_FALSE(fs::exists(dir_ / "logs")) << "nothing is created before the first write";
  Write(*w, "one\n");
  now_ += 10min;
  Write(*w, "two\n");
  // Exactly on the hour: a period includes its first second, so this write already belongs to
  // 0700, while 06:50 above still fell into 0600.
  now_ = LocalTime(2026, 12, 16, 7, 0, 0);
  Write(*w, "three\n");

  EXPECT_EQ(ReadFile(dir_ / "logs/cmd.log.202612160600"), "one\ntwo\n");
  EXPECT_EQ(ReadFile(dir_ / "logs/cmd.log.202612160700"), "three\n");
  EXPECT_EQ(w->CurrentFile(), dir_ / "logs/cmd.log.202612160700");
  EXPECT_TRUE(fs::is_symlink(dir_ / "logs/cmd.log"));
  // The target is a bare file name, resolved against the link's own directory, so the link stays
  // valid if the whole directory is moved.
  EXPECT_EQ(LinkTarget(dir_ / "logs/cmd.log"), "cmd.log.202612160700");
  EXPECT_EQ(ReadFile(dir_ / "logs/cmd.log"), "three\n");
  EXPECT_EQ(Files(), (std::set<std::string>{"cmd.log", "cmd.log.202612160600", "cmd.log.202612160700"}));

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir_ / "logs/cmd.log.202612160700").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RotationTest, AppendsToAnExistingPeriodFile) {
  fs::create_directories(dir_ / "logs");
  // Stands for a file left by an earlier run in the same period; opening it must append, not
  // truncate.
  std::ofstream(dir_ / "logs/cmd.log.202612160600") << "before\n";
  auto w = Make(Options());
  Write(*w, "after\n");
  EXPECT_EQ(ReadFile(dir_ / "logs/cmd.log.202612160600"), "before\nafter\n");
}

TEST_F(RotationTest, BareFileNameLinksRelatively) {
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  RotationOptions o;
  o.OutputFile = "cmd.log";
  o.RotationTime = 60;
  auto w = Make(o);
  Write(*w, "x\n");
  EXPECT_EQ(LinkTarget(dir_ / "cmd.log"), "cmd.log.202612160600");
  // The working directory belongs to the whole process, so it is moved out of the temporary
  // directory before the fixture goes away and later tests run.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(RotationTest, SizeGenerationsWithinAPeriod) {
  auto o = Options();
  o.RotationSize = 10;
  auto w = Make(o);
  std::string base = dir_ / "logs/cmd.log.202612160600";
  Write(*w, "0123456789\n");  // reaches the limit: the next write moves on
  Write(*w, "a\n");
  Write(*w, "b\n");  // 2 bytes in .1: stays
  EXPECT_EQ(ReadFile(base), "0123456789\n");
  EXPECT_EQ(ReadFile(base + ".1"), "a\nb\n");
  // A generation that exists already is skipped.
  std::ofstream(base + ".2") << "foreign\n";
  // The limit is compared with what the file already holds, not with the size after the write. At
  // this point .1 holds 4 bytes, below 10, so these 11 bytes still go there and take it to 15.
  // Only the next write moves on, passes over the existing .2 and lands in .3.
  Write(*w, "0123456789\n");
  Write(*w, "c\n");
  EXPECT_EQ(ReadFile(base + ".2"), "foreign\n");
  EXPECT_EQ(ReadFile(base + ".3"), "c\n");
  EXPECT_EQ(LinkTarget(dir_ / "logs/cmd.log"), "cmd.log.202612160600.3");
  // A new period starts over without a suffix.
  now_ += 1h;
  Write(*w, "d\n");
  EXPECT_EQ(ReadFile(dir_ / "logs/cmd.log.202612160700"), "d\n");
}

TEST_F(RotationTest, NoSizeLimitBelowOne) {
  auto o = Options();
  o.RotationSize = 0;
  auto w = Make(o);
  // Writes 55 bytes in all. A size of 0 means no limit; read as a real limit, it would open a new
  // generation for every write.
  for (int i = 0; i < 5; ++i) Write(*w, "0123456789\n");
  EXPECT_EQ(Files(), (std::set<std::string>{"cmd.log", "cmd.log.202612160600"}));
}

TEST_F(RotationTest, CleanupByCountKeepsNewestAndSymlinks) {
  auto o = Options();
  o.RotationCount = 2;
  fs::create_directories(dir_ / "logs");
  std::ofstream(dir_ / "keep") << "kept\n";
  fs::create_symlink("../keep", dir_ / "logs/cmd.log.0000");  // a link sorts first and survives
  std::ofstream(dir_ / "logs/cmd.log.1111_lock") << "";       // lock names are never candidates
  std::ofstream(dir_ / "logs/other.log.1111") << "";          // another prefix is not ours
  auto w = Make(o);
  for (int h = 0; h < 4; ++h) {
    Write(*w, "x\n");
    // Waiting in each round lets that period's clean-up finish before the clock moves. The four
    // rounds create 0600 to 0900, and a count of 2 leaves 0800 and 0900.
    w->WaitCleanup();
    now_ += 1h;
  }
  EXPECT_EQ(Files(), (std::set<std::string>{"cmd.log", "cmd.log.0000", "cmd.log.1111_lock", "other.log.1111",
                                            "cmd.log.202612160800", "cmd.log.202612160900"}));
}

TEST_F(RotationTest, CleanupByCountOrdersGenerationsAsNumbers) {
  auto o = Options();
  o.RotationSize = 10;
  o.RotationCount = 3;
  auto w = Make(o);
  // Every line fills its file, so each write after the first opens the next
  // generation: the period file itself, then .1 to .199. Past .9 name order
  // would rank the newest files as the oldest.
  std::string line;
  for (int i = 0; i < 200; ++i) {
    // Four digits plus the newline make each line exactly 10 bytes, equal to RotationSize. As
    // text, .99 would sort after .199, so a plain name sort would delete the wrong files.
    line = fmt::format("line {:04d}\n", i);
    Write(*w, line);
  }
  w->WaitCleanup();
  std::string link = dir_ / "logs/cmd.log";
  EXPECT_EQ(Files(), (std::set<std::string>{"cmd.log", "cmd.log.202612160600.197", "cmd.log.202612160600.198",
                                            "cmd.log.202612160600.199"}));
  EXPECT_EQ(LinkTarget(link), "cmd.log.202612160600.199");
  EXPECT_EQ(ReadFile(link), line) << "the last line went into the file the link shows";

  // The next period outranks every generation of the one before.
  now_ += 1h;
  Write(*w, "next\n");
  w->WaitCleanup();
  EXPECT_EQ(Files(), (std::set<std::string>{"cmd.log", "cmd.log.202612160600.198", "cmd.log.202612160600.199",
                                            "cmd.log.202612160700"}));
  EXPECT_EQ(ReadFile(link), "next\n");
}

TEST_F(RotationTest, CleanupKeepsTheFileBeingWrittenWhenTheClockGoesBack) {
  auto o = Options();
  o.RotationCount = 1;
  auto w = Make(o);
  Write(*w, "a\n");
  w->WaitCleanup();
  // 06:40 minus 90 minutes is 05:10, so the writer opens 0500. With a count of 1 only 0600 would
  // stay by name order, but the open file is spared as well, which leaves two. Had 0500 been
  // removed, the third write would go to a file no name leads to.
  now_ -= 90min;  // into an earlier period: the new file is the oldest by name
  Write(*w, "b\n");
  w->WaitCleanup();
  Write(*w, "c\n");
  EXPECT_EQ(Files(), (std::set<std::string>{"cmd.log", "cmd.log.202612160500", "cmd.log.202612160600"}));
  EXPECT_EQ(ReadFile(dir_ / "logs/cmd.log"), "b\nc\n");
}

TEST_F(RotationTest, CleanupKeepsTheLinkTarget) {
  // The link still shows an older file because it cannot be moved on.
  fs::create_directories(dir_ / "logs/cmd.log_symlink/occupied");
  std::ofstream(dir_ / "logs/cmd.log.202612160500") << "old\n";
  fs::create_symlink("cmd.log.202612160500", dir_ / "logs/cmd.log");
  auto o = Options();
  o.RotationCount = 1;
  auto w = Make(o);
  {
    testing::CaptureFd err(2, dir_ / "stderr");
    Write(*w, "x\n");
    w->WaitCleanup();
  }
  EXPECT_EQ(ReadFile(dir_ / "logs/cmd.log"), "old\n");
  EXPECT_EQ(ReadFile(dir_ / "logs/cmd.log.202612160600"), "x\n");
}

TEST_F(RotationTest, CleanupByAge) {
  auto o = Options();
  o.MaxAge = 60;
  fs::create_directories(dir_ / "logs");
  Touch(dir_ / "logs/cmd.log.202612160300", now_ - 2h);
  // Age is taken from the modification time, not from the name: the 0500 period began 100 minutes
  // before now_, yet the file was modified 30 minutes ago and stays under the 60-minute limit. The
  // other file, at 120 minutes, goes.
  Touch(dir_ / "logs/cmd.log.202612160500", now_ - 30min);
  auto w = Make(o);
  Write(*w, "x\n");
  w->WaitCleanup();
  EXPECT_EQ(Files(), (std::set<std::string>{"cmd.log", "cmd.log.202612160500", "cmd.log.202612160600"}));
}

TEST_F(RotationTest, CleanupByAgeKeepsAnOldFileReopenedForWriting) {
  // A restart in a day-long period reopens today's file, last written hours ago.
  auto o = Options();
  o.RotationTime = 1440;
  o.MaxAge = 60;
  fs::create_directories(dir_ / "logs");
  // At 120 minutes this file is past the 60-minute limit, so only its being the file in use
  // protects it.
  Touch(dir_ / "logs/cmd.log.202612160000", now_ - 2h);
  auto w = Make(o);
  Write(*w, "x\n");
  w->WaitCleanup();
  EXPECT_EQ(ReadFile(dir_ / "logs/cmd.log.202612160000"), "old\nx\n");
}

TEST_F(RotationTest, CleanupDefaultsToSevenDays) {
  fs::create_directories(dir_ / "logs");
  Touch(dir_ / "logs/cmd.log.202612080600", now_ - 24h * 8);
  Touch(dir_ / "logs/cmd.log.202612100600", now_ - 24h * 6);
  // Neither MaxAge nor RotationCount is set here, so the built-in age limit applies: eight days
  // old goes, six days old stays.
  auto w = Make(Options());
  Write(*w, "x\n");
  w->WaitCleanup();
  EXPECT_EQ(Files(), (std::set<std::string>{"cmd.log", "cmd.log.202612100600", "cmd.log.202612160600"}));
}

TEST_F(RotationTest, HeldLockSkipsCleanupButNotTheWrite) {
  fs::create_directories(dir_ / "logs");
  Touch(dir_ / "logs/cmd.log.202612080600", now_ - 24h * 8);
  // The lock is named after the file being opened, so a leftover one blocks clean-up for that
  // period only. The write at 0700 uses another lock name, and its clean-up then removes the
  // eight-day-old file.
  std::ofstream(dir_ / "logs/cmd.log.202612160600_lock") << "";
  auto w = Make(Options());
  {
    testing::CaptureFd err(2, dir_ / "stderr");
    Write(*w, "x\n");
    // Waits inside the block because the clean-up's message about the lock must arrive while
    // stderr is still captured.
    w->WaitCleanup();
  }
  EXPECT_TRUE(fs::exists(dir_ / "logs/cmd.log.202612080600"));
  EXPECT_EQ(ReadFile(dir_ / "logs/cmd.log.202612160600"), "x\n");
  EXPECT_NE(ReadFile(dir_ / "stderr").find("cmd.log.202612160600_lock"), std::string::npos);
  // The lock of a clean-up that ran is removed afterwards.
  now_ += 1h;
  Write(*w, "y\n");
  w->WaitCleanup();
  EXPECT_FALSE(fs::exists(dir_ / "logs/cmd.log.202612160700_lock"));
  EXPECT_FALSE(fs::exists(dir_ / "logs/cmd.log.202612080600"));
}

TEST_F(RotationTest, BothLimitsSetIsAnError) {
  auto o = Options();
  o.MaxAge = 1440;
  o.RotationCount = 5;
  // Calls New directly, since Make would record the expected error as a test failure.
  auto w = RotatingWriter::New(o);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "options MaxAge and RotationCount cannot be both set");
}

TEST_F(RotationTest, UnopenableFileFailsTheWrite) {
  fs::create_directories(dir_ / "logs/cmd.log.202612160600");  // a directory where the file belongs
  auto w = Make(Options());
  auto s = w->Write("x\n");
  ASSERT_FALSE(s.has_value());
  std::string path = dir_ / "logs/cmd.log.202612160600";
  // Searching backwards from position 0 can match only at the start, so this is a prefix check;
  // the system's error text that follows is left open.
  EXPECT_EQ(s.error().Text().rfind("failed to open file " + path + ": ", 0), 0u) << s.error().Text();
}

TEST_F(RotationTest, LinkFailureDoesNotStopTheWrite) {
  fs::create_directories(dir_ / "logs/cmd.log/occupied");  // the link's place is a non-empty directory
  auto w = Make(Options());
  {
    testing::CaptureFd err(2, dir_ / "stderr");
    Write(*w, "x\n");
  }
  EXPECT_EQ(ReadFile(dir_ / "logs/cmd.log.202612160600"), "x\n");
  EXPECT_NE(ReadFile(dir_ / "stderr").find("symlink"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "logs/cmd.log_symlink")) << "no temporary link is left behind";
}

}  // namespace
}  // namespace svc::logger
