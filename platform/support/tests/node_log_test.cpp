/*
 * Lines go in through the node log calls, and the tests look at what comes out in a file or in a
 * sink inside the process: format, escaping, cutting, summing by source and rotation. File lines
 * begin with the time and level, so they are matched by pattern; sink lines lack both and can be
 * compared whole. The file, the sink and the limits are settings of the process, so each test or
 * its fixture puts back what it changed.
 */
#include "qn/node_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qn/clock.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NodeLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_node_log_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/moxad.log";
  }
  // rmdir takes only an empty folder, so a test that rotates the log must unlink the ".1" file
  // itself.
  void TearDown() override {
    qn::setNodeLogFile("", nullptr);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string path_;
};

TEST_F(NodeLogFile, LinesCarryATimeStampLevelAndSource) {
  std::string error;
  ASSERT_TRUE(qn::setNodeLogFile(path_, &error)) << error;
  qn::nodeLog(LOG_WARNING, "tarn", "closing the connection of pid 7: timed out");
  qn::nodeLogf(LOG_INFO, "moxad", "Subsystem %s started (pid %d).", "Quor.Test", 42);
  const std::string text = readFile(path_);
  const std::regex line1(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z warning tarn: closing the connection of pid 7: timed out\n)");
  const std::regex line2(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info moxad: Subsystem Quor.Test started \(pid 42\)\.\n)");
  // Each part keeps its own newline, and regex_match must cover the whole part, so a third line or
  // stray text would fail the test.
  const std::size_t cut = text.find('\n');
  ASSERT_NE(cut, std::string::npos) << text;
  EXPECT_TRUE(std::regex_match(text.substr(0, cut + 1), line1)) << text;
  EXPECT_TRUE(std::regex_match(text.substr(cut + 1), line2)) << text;
}

TEST_F(NodeLogFile, AFileThatCannotBeOpenedIsSaidAndLinesStillGo) {
  std::string error;
  EXPECT_FALSE(qn::setNodeLogFile(dir_ + "/no/such/folder/moxad.log", &error));
  EXPECT_NE(error.find("no/such/folder"), std::string::npos) << error;
  // Nothing is asserted here: the call only has to return normally after the failed open.
  qn::nodeLog(LOG_NOTICE, "moxad", "still goes to the system log");
}

TEST(NodeLogSink, TakesEveryLineWhileSet) {
  std::string got;
  qn::setNodeLogSink([&](int priority, const std::string& line) {
    EXPECT_EQ(priority, LOG_ERR);
    got += line;
  });
  qn::nodeLog(LOG_ERR, "eventd", "x");
  // The sink refers to the local `got`, so it must be gone before this test returns.
  qn::setNodeLogSink(nullptr);
  EXPECT_EQ(got, "eventd: x");
}

// Collects the lines as they would be written (escaped, bounded).
class NodeLogLines : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = qn::nodeLogLimits();
    // The sink holds `this`; TearDown removes it before the fixture is destroyed.
    qn::setNodeLogSink([this](int, const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override {
    qn::setNodeLogSink(nullptr);
    qn::setNodeLogLimits(saved_);
  }
  qn::NodeLogLimits saved_;
  std::vector<std::string> lines_;
};

// A program name sent by any client cannot forge a line nor drive the
// terminal of whoever reads the log.
TEST_F(NodeLogLines, TextsFromOutsideCannotForgeLines) {
  // The newline, the escape byte and 0xff must come out as visible text, so the forged entry stays
  // inside the one line.
  qn::nodeLogf(LOG_WARNING, "tarn", "closing the connection of pid 7 (%s): timed out",
               "x\n2026-12-16T07:12:03.123Z error moxad: forged\x1b[2J\xff");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "tarn: closing the connection of pid 7 (x\\n2026-12-16T07:12:03.123Z error moxad: "
            "forged\\x1b[2J\\xff): timed out");
}

TEST_F(NodeLogLines, ALongLineIsCut) {
  qn::NodeLogLimits limits = saved_;
  limits.maxLineBytes = 100;
  qn::setNodeLogLimits(limits);
  qn::nodeLog(LOG_WARNING, "tarn", std::string(1 << 20, 'a'));
  ASSERT_EQ(lines_.size(), 1u);
  // The cap of 100 counts the prefix: "tarn: " takes 6 bytes and leaves 94 for the text. Of
  // 1048576 bytes that leaves 1048482, and the note saying so comes on top of the cap.
  EXPECT_EQ(lines_[0], "tarn: " + std::string(94, 'a') + "...(1048482 bytes more)");
}

// One source floods: past the burst its lines are counted, and once the
// window is over one line says how many were left out. Another source
// is not held back meanwhile.
TEST_F(NodeLogLines, RepeatedLinesOfOneSourceAreSummed) {
  // Virtual time stands still during the flood, so all the lines fall into one window however slow
  // the machine is.
  qn::ScopedVirtualClock vc;
  qn::NodeLogLimits limits = saved_;
  limits.burst = 3;
  limits.window = std::chrono::seconds(60);
  qn::setNodeLogLimits(limits);
  // Every text differs, so the lines can only be summed by their source, "uid 1000". The burst
  // lets 3 of the 1000 through and 997 are counted.
  for (int i = 0; i < 1000; ++i) qn::nodeLogFromf(LOG_WARNING, "tarn", "uid 1000", "refused %d", i);
  qn::nodeLogFrom(LOG_WARNING, "tarn", "uid 1001", "refused once");
  EXPECT_EQ(lines_, (std::vector<std::string>{"tarn: refused 0", "tarn: refused 1", "tarn: refused 2",
                                              "tarn: refused once"}));
  lines_.clear();
  // One second short of the window even an explicit flush writes no summary.
  vc->advance(std::chrono::seconds(59));
  qn::flushNodeLog();
  EXPECT_TRUE(lines_.empty());
  vc->advance(std::chrono::seconds(1));
  // No flush is needed here: a line from anyone after the window's end first brings out the
  // summary that is due.
  qn::nodeLog(LOG_INFO, "moxad", "something else");
  EXPECT_EQ(lines_, (std::vector<std::string>{"tarn: uid 1000: 997 more like this in the last 60 s",
                                              "moxad: something else"}));
  lines_.clear();
  // A new window: the source may log again.
  qn::nodeLogFrom(LOG_WARNING, "tarn", "uid 1000", "refused again");
  EXPECT_EQ(lines_, (std::vector<std::string>{"tarn: refused again"}));
  // This window held a single line, well within the burst.
  vc->advance(std::chrono::seconds(60));
  lines_.clear();
  qn::flushNodeLog();
  EXPECT_TRUE(lines_.empty()) << "a window that left nothing out needs no summary";
}

TEST_F(NodeLogFile, TheFileIsRotatedToOneOlderFile) {
  const qn::NodeLogLimits saved = qn::nodeLogLimits();
  qn::NodeLogLimits limits = saved;
  limits.maxFileBytes = 1000;
  qn::setNodeLogLimits(limits);
  std::string error;
  ASSERT_TRUE(qn::setNodeLogFile(path_, &error)) << error;
  // Each line takes 97 bytes with its time stamp and newline, so ten fit under the cap of 1000.
  // After 100 lines the file holds 090 to 099 and the older one 080 to 089; the lines before those
  // are gone.
  for (int i = 0; i < 100; ++i)
    qn::nodeLogf(LOG_INFO, "moxad", "line %03d %s", i, std::string(50, 'x').c_str());
  qn::setNodeLogFile("", nullptr);
  // This fixture's TearDown does not restore the limits, so the test does it.
  qn::setNodeLogLimits(saved);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 1000);
  ASSERT_EQ(::stat((path_ + ".1").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 1000);
  EXPECT_FALSE(std::ifstream(path_ + ".2").good());
  // The newest line is in the file, the ones just before it in the older.
  EXPECT_NE(readFile(path_).find("line 099"), std::string::npos);
  const std::string older = readFile(path_ + ".1");
  EXPECT_NE(older.find("line 08"), std::string::npos) << older;
  ::unlink((path_ + ".1").c_str());
}

// A log another process writes is moved aside before it is opened again
// once it is past the cap; a smaller one stays.
TEST_F(NodeLogFile, AnotherProcesssLogIsRotatedPastTheCap) {
  { std::ofstream(path_) << std::string(2000, 'x'); }
  // True means that nothing failed, not that the file was moved: at 2000 bytes it is under this
  // cap and stays.
  EXPECT_TRUE(qn::rotateLogFile(path_, 4000));
  EXPECT_TRUE(std::ifstream(path_).good());
  EXPECT_TRUE(qn::rotateLogFile(path_, 1000));
  EXPECT_FALSE(std::ifstream(path_).good());
  // The log is moved whole; the cap decides when to rotate, not how much is kept.
  EXPECT_EQ(readFile(path_ + ".1").size(), 2000u);
  EXPECT_TRUE(qn::rotateLogFile(path_, 1000)) << "no file is nothing to do";
  ::unlink((path_ + ".1").c_str());
}

}  // namespace
