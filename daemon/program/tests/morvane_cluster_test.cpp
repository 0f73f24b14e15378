// The recovery daemon under the real subsystem controller: moxad serves a
// temporary node root, starts Quor.Morvaned and `moxa ctl` drives it. The
// system log is not reachable in a test, so the operator messages are read
// from the daemon's trace, which records every one of them.
//
// The daemon needs group services: each test runs in a network namespace of
// its own with a private corosync (the test's main thread enters it, so
// moxad, moxa and the daemons they start are there too); the test without
// group services has the namespace and no corosync in it.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qn/testing/folder_wait.h"
#include "moxad/ControlChannel.h"
#include "qn_cluster/PrivateCorosync.h"
#include "qn_test/free_port.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MorvaneClusterTest : public ::testing::Test {
 protected:
  // Whether corosync runs in the test's namespace.
  virtual bool withGroupServices() const { return true; }
  void SetUp() override {
    std::string error;
    if (withGroupServices()) {
      ASSERT_TRUE(corosync_.start(&error)) << error;
    } else {
      ASSERT_TRUE(corosync_.prepareNamespace(&error)) << error;
    }
    ASSERT_TRUE(corosync_.enterNamespace(&error)) << error;
    char tmpl[] = "/tmp/qn_morvane_cluster.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/var/qn/cfg");
    std::ofstream(root_ + "/var/qn/cfg/subsystems") << "Quor.Morvane manual " << MORVANE_PROGRAM << "\n";
  }
  void TearDown() override {
    if (moxad_ > 0) {
      ::kill(moxad_, SIGTERM);
      int status = 0;
      ::waitpid(moxad_, &status, 0);
    }
    unsetenv("QN_ROOT");
    // QN_CLUSTER_KEEP=1 keeps the nodes' logs and traces of a case to read.
    const char* keep = std::getenv("QN_CLUSTER_KEEP");
    if (keep != nullptr && std::string(keep) == "1") {
      std::fprintf(stderr, "qn_cluster: kept %s\n", root_.c_str());
    } else {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
    corosync_.leaveNamespace();
  }
  void writeDomain() {
    std::ofstream(root_ + "/var/qn/cfg/domain")
        << "version 1\ncluster Alpha\nlocal 1\nnode 1 0x00000000000000a1 n1 127.0.0.1\n";
  }
  void startMoxad() {
    char* argv[] = {const_cast<char*>(MOXAD_PROGRAM), nullptr};
    ASSERT_EQ(::posix_spawn(&moxad_, MOXAD_PROGRAM, nullptr, nullptr, argv, environ), 0);
    const std::string socket = root_ + "/var/qn/run/moxad/control";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket));
  }
  Outcome moxa(std::vector<std::string> args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(MOXA_PROGRAM));
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, MOXA_PROGRAM, &fa, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    Outcome r;
    std::thread errReader([&] { r.err = readAll(err[0]); });
    r.out = readAll(out[0]);
    errReader.join();
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  // Waits (real processes: a bounded poll) until `path` holds `text`.
  bool waitForText(const std::string& path, const std::string& text) {
    return qn::testing::untilFolderShows(
        std::filesystem::path(path).parent_path().string(),
        [&] { return slurp(path).find(text) != std::string::npos; }, 30s);
  }
  // Waits until moxad has seen the daemon end with 255, and checks that
  // it was not started again.
  void expectEndedWith255AndNotRestarted() {
    Outcome r;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      r = moxa({"ctl", "status", "Quor.Morvane", "--json"});
      if (r.out.find("\"lastExitCode\":255") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(r.out.find("\"pid\":null,\"restarts\":0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"lastExitCode\":255"), std::string::npos) << r.out;
  }
  std::string tracePath(const char* cluster) const {
    return root_ + "/var/qn/" + cluster + "/log/tn/Quor.Morvane/trace";
  }
  qn_cluster::PrivateCorosync corosync_{"qnmorvane"};
  std::string root_;
  pid_t moxad_ = 0;
};

TEST_F(MorvaneClusterTest, StartsOnADomainNodeAndStopsWithZero) {
  writeDomain();
  startMoxad();
  Outcome r = moxa({"ctl", "start", "Quor.Morvane"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string trace = tracePath("Alpha");
  ASSERT_TRUE(waitForText(trace, "MORVANE_INFO_0_ST: Quor.Morvane daemon has started.")) << slurp(trace);
  r = moxa({"ctl", "stop", "Quor.Morvane"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Subsystem Quor.Morvane stopped: exit code 0.\n");
  EXPECT_NE(slurp(trace).find("MORVANE_2621_402_ER: 2621-402 Quor.Morvane daemon stopped by KDR "
                              "command or exiting due to an error condition . Error id 0"),
            std::string::npos)
      << slurp(trace);
  r = moxa({"ctl", "status", "Quor.Morvane", "--json"});
  EXPECT_NE(r.out.find("\"restarts\":0,\"failures\":0,\"lastExitCode\":0"), std::string::npos) << r.out;
}

// The start-up configuration against the peer domain moxad serves: the
// node objects come from the peer nodes and the quorum counts follow.
TEST_F(MorvaneClusterTest, StartUpCountsThePeerNodesAndShowsTheQuorum) {
  writeDomain();
  startMoxad();
  Outcome r = moxa({"ctl", "start", "Quor.Morvane"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    r = moxa({"ctl", "status", "Quor.Morvane"});
    if (r.out.find("Operational Quorum State: HAS_QUORUM") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(r.out.find("Total Node Count     : 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Config Quorum Count  : 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Startup Quorum Count : 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Operational Quorum State: HAS_QUORUM"), std::string::npos) << r.out;
  const std::string dumpFile = root_ + "/lists.txt";
  r = moxa({"ctl", "dump", "Quor.Morvane", dumpFile});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(waitForText(dumpFile, "Total entries in Node list")) << r.out;
  const std::string lists = slurp(dumpFile);
  EXPECT_NE(lists.find("Total entries in Node list 1\nNode Name: 'n1'"), std::string::npos) << lists;
  EXPECT_NE(lists.find("defaultNodeList"), std::string::npos) << lists;
  EXPECT_NE(lists.find("ZENOR_Storage/Group"), std::string::npos) << lists;
  // A file on a kernel file system is refused (the daemon's own name under
  // /proc stands for every kernel setting), and moxa says where the lists
  // went instead.
  r = moxa({"ctl", "dump", "Quor.Morvane", "/proc/self/comm"});
  EXPECT_EQ(r.code, 14) << r.out << r.err;
  EXPECT_EQ(r.out.find("store result in file"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("the file /proc/self/comm was refused: it is on a proc file system; the dump "
                       "went to " +
                       root_ + "/var/qn/log/moxad/Quor.Morvane.log"),
            std::string::npos)
      << r.err;
  r = moxa({"ctl", "stop", "Quor.Morvane"});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(MorvaneClusterTest, OutsideAnyDomainExits255AndIsNotRestarted) {
  startMoxad();
  Outcome r = moxa({"ctl", "start", "Quor.Morvane"});
  // The daemon may end before its start is answered; both outcomes are right.
  ASSERT_TRUE(r.code == 0 || r.code == static_cast<int>(moxad::ctl::CtlResult::DaemonEnded))
      << r.code << r.out << r.err;
  const std::string trace = tracePath("IW");
  EXPECT_TRUE(waitForText(trace,
                          "MORVANE_2621_401_ER: 2621-401 Quor.Morvane daemon exiting - "
                          "cluster is running in IW mode."))
      << slurp(trace);
  expectEndedWith255AndNotRestarted();
}

// A daemon that cannot reach group services would decide for the domain
// outside its peer group: it ends, to rejoin once they are back (exit code
// 75), and moxad starts it again after its back-off, not made inoperative
// by the count, so it runs again once corosync runs.
class MorvaneWithoutGroupServicesTest : public MorvaneClusterTest {
 protected:
  bool withGroupServices() const override { return false; }
};

TEST_F(MorvaneWithoutGroupServicesTest, ADomainNodeWithoutCorosyncEndsToRejoinAndIsStartedAgain) {
  writeDomain();
  startMoxad();
  Outcome r = moxa({"ctl", "start", "Quor.Morvane"});
  ASSERT_TRUE(r.code == 0 || r.code == static_cast<int>(moxad::ctl::CtlResult::DaemonEnded))
      << r.code << r.out << r.err;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    r = moxa({"ctl", "status", "Quor.Morvane", "--json"});
    if (r.out.find("\"lastExitCode\":75") != std::string::npos &&
        r.out.find("\"restarts\":0,") == std::string::npos &&
        r.out.find("\"restarts\":") != std::string::npos)
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(r.out.find("\"lastExitCode\":75"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"restarts\":0,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"failures\":0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"noRestart\":false"), std::string::npos) << r.out;
  const std::string trace = slurp(tracePath("Alpha"));
  EXPECT_NE(trace.find("group services initialise"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("MORVANE_2621_401_ER"), std::string::npos) << trace;
}

// A free loopback port: bound with port 0, read and let go again.
using qn_test::freePort;

// Three nodes of one domain on this host, each with its own root and
// moxad, the nodes' membership from their peer links.
class MorvaneThreeNodeTest : public MorvaneClusterTest {
 protected:
  void SetUp() override {
    MorvaneClusterTest::SetUp();
    for (int n = 1; n <= 3; ++n) {
      roots_[n] = root_ + "/n" + std::to_string(n);
      fs::create_directories(roots_[n] + "/var/qn/cfg");
    }
  }
  void TearDown() override {
    for (int n = 1; n <= 3; ++n)
      if (started_[n]) on(n, {"domain", "stop"});
    setenv("QN_ROOT", root_.c_str(), 1);
    MorvaneClusterTest::TearDown();
  }
  Outcome on(int n, std::vector<std::string> args) {
    setenv("QN_ROOT", roots_[n].c_str(), 1);
    return moxa(std::move(args));
  }
  std::string roots_[4];
  bool started_[4] = {false, false, false, false};
};

TEST_F(MorvaneThreeNodeTest, EveryDaemonBuildsThreeNodeObjectsAndFollowsTheQuorum) {
  std::vector<std::string> create = {"domain", "create", "Trio"};
  for (int n = 1; n <= 3; ++n) {
    const int port = freePort();
    ASSERT_GT(port, 0);
    create.push_back("n" + std::to_string(n) + "=127.0.0.1:" + std::to_string(port));
  }
  for (int n = 2; n <= 3; ++n) {
    create.push_back("--root-of");
    create.push_back("n" + std::to_string(n) + "=" + roots_[n]);
  }
  Outcome r = on(1, create);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (int n = 1; n <= 3; ++n) {
    std::ofstream(roots_[n] + "/var/qn/cfg/moxad.conf") << "membership peerlink\n";
    std::ofstream(roots_[n] + "/var/qn/cfg/subsystems") << "Quor.Morvane manual " << MORVANE_PROGRAM << "\n";
  }
  for (int n = 1; n <= 3; ++n) {
    r = on(n, {"domain", "start", "--moxad", MOXAD_PROGRAM});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    started_[n] = true;
  }
  // Each daemon counts the three peer nodes: a configuration quorum of 2.
  for (int n = 1; n <= 3; ++n) {
    r = on(n, {"ctl", "start", "Quor.Morvane"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      r = on(n, {"ctl", "status", "Quor.Morvane"});
      if (r.out.find("Total Node Count     : 3\n") != std::string::npos &&
          r.out.find("Operational Quorum State: HAS_QUORUM") != std::string::npos)
        break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(r.out.find("Total Node Count     : 3\n"), std::string::npos) << n << r.out;
    EXPECT_NE(r.out.find("Config Quorum Count  : 2\n"), std::string::npos) << n << r.out;
    EXPECT_NE(r.out.find("Operational Quorum State: HAS_QUORUM"), std::string::npos) << n << r.out;
    const std::string dumpFile = roots_[n] + "/lists.txt";
    r = on(n, {"ctl", "dump", "Quor.Morvane", dumpFile});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(waitForText(dumpFile, "Total entries in Node list"));
    const std::string lists = slurp(dumpFile);
    EXPECT_NE(lists.find("Total entries in Node list 3\n"), std::string::npos) << lists;
    for (const char* name : {"'n1'", "'n2'", "'n3'"}) EXPECT_NE(lists.find(name), std::string::npos) << lists;
  }
  // Two of three stopped: node 1's daemon sees the domain lose its quorum,
  // and regain it when one comes back.
  for (int n = 2; n <= 3; ++n) {
    r = on(n, {"domain", "stop"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    started_[n] = false;
  }
  auto waitState = [&](const char* state) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      r = on(1, {"ctl", "status", "Quor.Morvane"});
      if (r.out.find(std::string("Operational Quorum State: ") + state) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(waitState("NO_QUORUM")) << r.out;
  r = on(2, {"domain", "start", "--moxad", MOXAD_PROGRAM});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  started_[2] = true;
  EXPECT_TRUE(waitState("HAS_QUORUM")) << r.out;
}

}  // namespace
