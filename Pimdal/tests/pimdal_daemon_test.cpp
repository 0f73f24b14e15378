// The program Quor.Pimdald on a node root outside any peer domain.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(PimdalProgram, OutsideAnyDomainItEndsAtOnceWith255) {
  char tmpl[] = "/tmp/pimdal_program_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("QN_ROOT", root.c_str(), 1);
    execl(PIMDALD_PROGRAM, PIMDALD_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  // It traced its start under the node's own folder.
  std::ifstream in(root + "/var/qn/IW/log/tn/Quor.Pimdal/trace");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("_PXD:Info 1 0 id"), std::string::npos) << s.str();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace

// ---- the init thread in a domain ----

#include <atomic>
#include <thread>

#include <qn/clock.h>

#include "pimdal/PimdalDaemon.h"
#include "pimdal/PimdalMessages.h"
#include "pimdal/PimdalRmcp.h"

namespace {

class PimdalInitThread : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pimdal_init_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/var/qn/cfg");
    std::ofstream(root_ + "/var/qn/cfg/domain")
        << "version 1\ncluster initdom\nlocal 1\nnode 1 0xa1 n1 127.0.0.1\n";
    pimdal::makePimdalTrace();
  }
  void TearDown() override {
    unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(PimdalInitThread, MakesTheClassAndStopsTryingForTarnWhenTheDaemonStops) {
  qn::ScopedVirtualClock vc;
  auto* daemon = new pimdal::PimdalDaemon(pimdal::kPimdalName, pimdal::kTraceFileSize, pimdal::kTraceSpace,
                                          pimdal::kDefaultTraceSpec, pimdal::kMaxTraceSpec, 1);
  auto* rmcp = new pimdal::PimdalRmcp(pimdal::kPimdalName, 1, nullptr, 0, 2);
  daemon->startInitThread(rmcp);
  bool made = false;
  for (int i = 0; i < 20000 && !made; ++i) {
    made = rmcp->findRccpByName(pimdal::kTestClassName) != nullptr && rmcp->isStarted();
    if (!made) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_TRUE(made);
  EXPECT_FALSE(rmcp->hasLink());  // no moxad here: it keeps trying
  daemon->stopExecution(0);
  // Time moves on until the init thread has seen the stop (its retry
  // sleeps on the virtual clock).
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done.load()) {
      vc->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  delete daemon;  // waits for the init thread, which ends its loop
  done = true;
  ticker.join();
  delete rmcp;
}

TEST(PimdalRmcpTest, ASevereAsynchronousErrorEndsTheDaemon) {
  EXPECT_DEATH(
      {
        pimdal::PimdalRmcp rmcp(pimdal::kPimdalName, 1, nullptr, 0, 2);
        rmcp.asyncError(moxa_rmf2v::RM_ASYNC_ERROR_SEVERE, 1, nullptr);
      },
      "");
  pimdal::PimdalRmcp rmcp(pimdal::kPimdalName, 1, nullptr, 0, 2);
  rmcp.asyncError(moxa_rmf2v::RM_ASYNC_ERROR_WARNING, 1, nullptr);  // traced only
}

}  // namespace
