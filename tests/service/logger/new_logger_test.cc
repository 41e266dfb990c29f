/*
 * Checks NewLogger by filling an Options value, calling it and seeing where the next log line
 * lands. The fixture installs a capturing output first, so a line that reaches captured_ shows
 * that NewLogger kept the current output, and an empty captured_ shows that it was replaced.
 * Level, format and output are shared by the whole process, which is why ResetLogger runs before
 * and after each test.
 */
#include "service/logger/new_logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

#include "service/logger/logger.h"
#include "service/logger/rotating_writer.h"
#include "test_util.h"

namespace svc::logger {
namespace {

namespace fs = std::filesystem;

class NewLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetLogger();
    // The callback holds this, so TearDown has to install another output before the fixture's
    // members are destroyed.
    SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      captured_.emplace_back(line);
    });
  }
  void TearDown() override { testing::ResetLogger(); }
  size_t Captured() {
    std::lock_guard lock(mu_);
    return captured_.size();
  }

  testing::TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> captured_;
};

TEST_F(NewLoggerTest, OutputsThatKeepTheCurrentOne) {
  // "STDOUT" is in this list because output names match by exact case: only the lowercase form
  // switches the stream.
  for (const char* output : {"", "STDOUT", "syslog", "file"}) {
    Options c;
    c.Level = 4;
    c.Output = output;  // "file" without OutputFile keeps the output too
    ASSERT_TRUE(NewLogger(c).has_value()) << output;
    size_t before = Captured();
    Errorf("x");
    EXPECT_EQ(Captured(), before + 1) << output;
  }
}

TEST_F(NewLoggerTest, StandardStreams) {
  for (auto [output, fd] : {std::pair{"stdout", 1}, std::pair{"stderr", 2}}) {
    Options c;
    c.Level = 4;
    c.Output = output;
    testing::CaptureFd capture(fd, dir_ / output);
    ASSERT_TRUE(NewLogger(c).has_value());
    Errorf("to {}", output);
    // The real descriptor comes back before the expectations run, so their failure messages do not
    // land in the captured file.
    capture.Restore();
    SetOutputStderr();
    EXPECT_NE(capture.Text().find(std::string("level=error msg=\"to ") + output + "\"\n"), std::string::npos) << output;
    EXPECT_EQ(Captured(), 0u);
  }
}

TEST_F(NewLoggerTest, AppliesLevelAndFormat) {
  Options c;
  c.Level = 5;
  c.Format = "json";
  ASSERT_TRUE(NewLogger(c).has_value());
  EXPECT_EQ(GetLevel(), 5);
  Debugf("d");
  // Level 2 drops the Debugf but lets the Errorf through, so captured_ ends with two lines, one
  // from each configuration. "JSON" in capitals does not select JSON: the second line starts with
  // time=.
  c.Level = 2;
  c.Format = "JSON";
  ASSERT_TRUE(NewLogger(c).has_value());
  Debugf("filtered");
  Errorf("e");
  ASSERT_EQ(Captured(), 2u);
  EXPECT_EQ(captured_[0].front(), '{');
  EXPECT_EQ(captured_[1].rfind("time=", 0), 0u);
}

TEST_F(NewLoggerTest, FileOutputRotatesUnderTheLinkName) {
  Options c;
  c.Level = 4;
  c.Output = "file";
  c.File.OutputFile = dir_ / "logs/cmd.log";
  c.File.RotationTime = 60;
  auto w = RotatingWriter::New({.OutputFile = c.File.OutputFile, .RotationTime = 60, .Now = {}});
  ASSERT_TRUE(w.has_value());
  // This writer only computes names and never writes. The hour can turn while the line is being
  // logged, so the name is taken before and after, and the link may point to either.
  std::string before = (*w)->PeriodFileName(std::chrono::system_clock::now());
  ASSERT_TRUE(NewLogger(c).has_value());
  WithContext(NewTagContext(Context::Background(), "__main__")).Infof("into the file");
  std::string after = (*w)->PeriodFileName(std::chrono::system_clock::now());
  SetOutputStderr();

  EXPECT_EQ(Captured(), 0u);
  ASSERT_TRUE(fs::is_symlink(c.File.OutputFile));
  std::string target = fs::read_symlink(c.File.OutputFile).string();
  EXPECT_TRUE(target == fs::path(before).filename() || target == fs::path(after).filename()) << target;
  EXPECT_TRUE(std::regex_match(testing::ReadFile(c.File.OutputFile),
                               std::regex(R"(time="[^"]+" level=info msg="into the file" tag=__main__ version=""\n)")));
}

TEST_F(NewLoggerTest, BothLimitsStopAfterLevelAndFormat) {
  Options c;
  c.Level = 6;
  c.Format = "json";
  c.Output = "file";
  c.File.OutputFile = dir_ / "cmd.log";
  c.File.MaxAge = 1440;
  c.File.RotationCount = 5;
  auto r = NewLogger(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "options MaxAge and RotationCount cannot be both set");
  // The error comes after level and format have been applied, so both are in force while the
  // output is still the capturing one.
  EXPECT_EQ(GetLevel(), 6);
  Errorf("still captured");
  ASSERT_EQ(Captured(), 1u);
  EXPECT_EQ(captured_[0].front(), '{');
  EXPECT_FALSE(fs::exists(c.File.OutputFile));
}

}  // namespace
}  // namespace svc::logger
