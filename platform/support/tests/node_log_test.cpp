#include "qn/node_log.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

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
  const std::size_t cut = text.find('\n');
  ASSERT_NE(cut, std::string::npos) << text;
  EXPECT_TRUE(std::regex_match(text.substr(0, cut + 1), line1)) << text;
  EXPECT_TRUE(std::regex_match(text.substr(cut + 1), line2)) << text;
}

TEST_F(NodeLogFile, AFileThatCannotBeOpenedIsSaidAndLinesStillGo) {
  std::string error;
  EXPECT_FALSE(qn::setNodeLogFile(dir_ + "/no/such/folder/moxad.log", &error));
  EXPECT_NE(error.find("no/such/folder"), std::string::npos) << error;
  qn::nodeLog(LOG_NOTICE, "moxad", "still goes to the system log");
}

TEST(NodeLogSink, TakesEveryLineWhileSet) {
  std::string got;
  qn::setNodeLogSink([&](int priority, const std::string& line) {
    EXPECT_EQ(priority, LOG_ERR);
    got += line;
  });
  qn::nodeLog(LOG_ERR, "eventd", "x");
  qn::setNodeLogSink(nullptr);
  EXPECT_EQ(got, "eventd: x");
}

}  // namespace
