// The daemon's side of an external publisher program, with a test program
// that logs the descriptors it holds and the rows it reads.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "publisher/PubData.h"
#include "publisher/PubExternal.h"
#include "publisher/pub_msg.h"

namespace {

class PubExternalTest : public testing::Test {
 protected:
  void SetUp() override {
    publisher_setStdoutTrace(false);
    char tmpl[] = "/tmp/qn-pubext-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  }
  void TearDown() override {
    PubData::deleteQXTTableRow(row);
    std::filesystem::remove_all(dir);
    publisher_setStdoutTrace(true);
  }
  ixo_evt_table_row_t* tagged(int tag) {
    PubData::resetQXTTableRow(row);
    PubData::setCol(row, 6, tag, nullptr);
    return row;
  }
  std::vector<std::string> lines(const std::string& log) {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  // Until the log holds `n` lines, at most ten seconds: woken by every
  // change in the log's folder (the program writes the log).
  bool waitLines(const std::string& log, std::size_t n) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    ::inotify_add_watch(watch, std::filesystem::path(log).parent_path().c_str(),
                        IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool found = false;
    while (!(found = lines(log).size() >= n)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char events[4096];
        while (::read(watch, events, sizeof events) > 0) {
        }
      }
    }
    ::close(watch);
    return found;
  }
  std::string dir;
  ixo_evt_table_row_t* row = nullptr;
};

TEST_F(PubExternalTest, RowsReachTheProgramInOrderAndNoChildHoldsAnotherPipe) {
  const std::string logA = dir + "/a.log", logB = dir + "/b.log";
  PubExternal a(QN_PUB_TEST_CONSUMER, {logA});
  PubExternal b(QN_PUB_TEST_CONSUMER, {logB});
  ASSERT_EQ(a.publish(tagged(1)), 0);
  ASSERT_EQ(b.publish(tagged(3)), 0);
  ASSERT_EQ(a.publish(tagged(2)), 0);
  const std::string fdA = std::to_string(a.pipeFd()), fdB = std::to_string(b.pipeFd());
  EXPECT_EQ(a.stopExternProcess(), 0);
  EXPECT_EQ(b.stopExternProcess(), 0);
  const std::vector<std::string> gotA = lines(logA), gotB = lines(logB);
  ASSERT_EQ(gotA.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(gotA.begin() + 1, gotA.end()),
            (std::vector<std::string>{"row 1", "row 2", "end"}));
  ASSERT_EQ(gotB.size(), 3u);
  // The second program started while the first one's pipe was open.
  const std::string fds = gotB[0] + " ";
  EXPECT_EQ(fds.rfind("fds 0 ", 0), 0u) << fds;
  EXPECT_EQ(fds.find(" " + fdA + " "), std::string::npos) << fds << " holds " << fdA;
  EXPECT_EQ(fds.find(" " + fdB + " "), std::string::npos) << fds << " holds " << fdB;
}

TEST_F(PubExternalTest, AKilledProgramIsRestartedOnceAndGetsTheNextRow) {
  const std::string log = dir + "/k.log";
  PubExternal e(QN_PUB_TEST_CONSUMER, {log});
  ASSERT_EQ(e.publish(tagged(1)), 0);
  ASSERT_TRUE(waitLines(log, 2));
  const pid_t first = e.pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Until it is gone (a zombie holds no pipe end): its process descriptor
  // turns readable when it ends.
  const int gone = static_cast<int>(::syscall(SYS_pidfd_open, first, 0));
  if (gone >= 0) {
    pollfd p{gone, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the killed program did not end";
    ::close(gone);
  }
  ASSERT_EQ(e.publish(tagged(2)), 0);
  EXPECT_EQ(e.restarts(), 1);
  EXPECT_NE(e.pid(), first);
  EXPECT_EQ(e.stopExternProcess(), 0);
  const std::vector<std::string> got = lines(log);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1], "row 1");
  EXPECT_EQ(got[3], "row 2");
  EXPECT_EQ(got[4], "end");
  // The first program was reaped by its pid, not left behind.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first)));
}

TEST_F(PubExternalTest, AProgramThatStopsReadingDoesNotHoldThePublisher) {
  const std::string log = dir + "/n.log";
  PubExternal e(QN_PUB_TEST_CONSUMER, {log, "noread"}, std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  int failed = -1;
  // The pipe takes less than one row: the first row cannot go whole.
  for (int i = 0; i < 4 && failed < 0; ++i)
    if (e.publish(tagged(i)) != 0) failed = i;
  EXPECT_GE(failed, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A program that does not end at the end of its input is ended.
  EXPECT_EQ(e.stopExternProcess(std::chrono::milliseconds(100)), 128 + SIGKILL);
}

TEST_F(PubExternalTest, OnlyAnAbsoluteProgramPathIsStarted) {
  PubExternal e("pub_test_consumer", {});
  EXPECT_EQ(e.startExternProcess(), -1);
  PubExternal missing(dir + "/none", {});
  EXPECT_EQ(missing.startExternProcess(), -1);
}

}  // namespace
