// The program Quor.Tessalyd and its init thread.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <qn/clock.h>

#include "tessaly/TessalyDaemon.h"
#include "tessaly/TessalyMessages.h"
#include "tessaly/TessalyRmcp.h"

namespace {

using namespace tessaly;

TEST(TessalyProgram, OutsideAnyDomainItEndsAtOnceWith255) {
  char tmpl[] = "/tmp/tessaly_program_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("QN_ROOT", root.c_str(), 1);
    execl(TESSALYD_PROGRAM, TESSALYD_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  std::ifstream in(root + "/var/qn/IW/log/tn/Quor.Tessaly/trace");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("_TYD:Info 1 1 id"), std::string::npos) << s.str();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

class NeverReady : public TessalyVerUpd {
 public:
  int readiness(int) override {
    asked.fetch_add(1);
    return -1;
  }
  std::uint64_t getGroupLeaderNodeId() override { return 0; }
  bool isGroupMember(std::uint32_t) override { return false; }
  std::atomic<int>& asked;
  explicit NeverReady(std::atomic<int>& a) : asked(a) {}
};

class TessalyInitThread : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly_init_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/var/qn/cfg");
    std::ofstream(root_ + "/var/qn/cfg/domain")
        << "version 1\ncluster tydom\nlocal 1\nnode 1 0xa1 n1 127.0.0.1\n";
    makeTessalyTrace();
  }
  void TearDown() override {
    unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(TessalyInitThread, AStopDuringTheReadinessWaitEndsTheWaitAndTheClassesStillCome) {
  qn::ScopedVirtualClock vc;
  auto* daemon =
      new TessalyDaemon(kTessalyName, kTraceFileSize, kTraceSpace, kDefaultTraceSpec, kMaxTraceSpec, 1);
  std::atomic<int> asked{0};
  daemon->setVerUpdFactory([&](TessalyRmcp*, const moxa_rmf::RMClassDef*, const char* suffix) {
    EXPECT_TRUE(std::string(suffix) == "-Appl" || std::string(suffix) == "-IP") << suffix;
    return std::make_unique<NeverReady>(asked);
  });
  auto* rmcp = new TessalyRmcp(kTessalyName, 1, nullptr, 0, 2);
  daemon->startInitThread(rmcp);
  // The init thread asks, then sleeps a second on the virtual clock: each
  // second moved on is one more question once it has had its turn.
  ASSERT_TRUE(vc->waitForWaiters(1));
  for (int i = 0; i < 100 && asked.load() < 2; ++i) {
    vc->advance(std::chrono::seconds(1));
    vc->waitIdle();
  }
  EXPECT_GE(asked.load(), 2);
  EXPECT_FALSE(daemon->classesStarted());
  EXPECT_EQ(gpRmcp.load(), rmcp);
  daemon->stopExecution(0);
  // The init thread sees the stop, makes the classes and ends; time moves on
  // a second at a time for whatever it still waits on.
  for (int i = 0; i < 100 && !daemon->initThreadDone(); ++i) {
    vc->advance(std::chrono::seconds(1));
    vc->waitIdle();
  }
  EXPECT_TRUE(daemon->initThreadDone());
  delete daemon;
  // After the stop the init thread went on: the watch, the class and the
  // command service exist.
  EXPECT_NE(rmcp->getActiveZenorVersion(), nullptr);
  EXPECT_NE(rmcp->findRccpByName(kApplicationClassName), nullptr);
  EXPECT_TRUE(rmcp->isStarted());
  delete rmcp;
  EXPECT_EQ(gpRmcp.load(), nullptr);
}

TEST_F(TessalyInitThread, Requests776And777AnswerZeroAndOthersGoToTheFramework) {
  TessalyDaemon daemon(kTessalyName, kTraceFileSize, kTraceSpace, kDefaultTraceSpec, kMaxTraceSpec, 1);
  const std::string path = root_ + "/dump776";
  EXPECT_EQ(daemon.otherRequest(777, 0, 0, nullptr, 0), 0);
  // Before any control point: the file is made and stays empty.
  EXPECT_EQ(daemon.otherRequest(776, 0, 0, path.c_str(), static_cast<int>(path.size())), 0);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_NE(daemon.otherRequest(775, 0, 0, nullptr, 0), 0);
}

}  // namespace
