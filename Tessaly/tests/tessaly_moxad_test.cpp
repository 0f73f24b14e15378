// Quor.Tessalyd under the real node daemon on a one-node domain: moxad
// starts it, `moxa rsrc mk -c Quor.Application` defines an application on
// it, `moxa rsrc ls` lists it, a change of a command is checked, and the
// dump request 776 lists it; the recovery daemon's start-up queries find
// its classes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TarnDoubles.h"
#include "morvane/classes/ClassInfo.h"
#include "morvane/tarnapi/TarnOps.h"
#include "morvane/tarnapi/TarnPort.h"
#include "morvane/tarnapi/TarnResponses.h"
#include "tarn/QUIV.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kLimit = 30s;

class TessalyUnderMoxad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_tessaly_moxad.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/var/qn/cfg");
    std::ofstream(root_ + "/var/qn/cfg/domain")
        << "version 1\ncluster tessaly\nlocal 1\nnode 1 0x00000000000000a1 n1 127.0.0.1\n";
    std::ofstream(root_ + "/var/qn/cfg/subsystems") << "Quor.Tessaly manual " << TESSALYD_PROGRAM << "\n";
    char* argv[] = {const_cast<char*>(MOXAD_PROGRAM), nullptr};
    ASSERT_EQ(::posix_spawn(&moxad_, MOXAD_PROGRAM, nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(waitForPath(root_ + "/var/qn/run/moxad/control"));
    ASSERT_TRUE(waitForPath(root_ + "/var/qn/run/moxad/tarn"));
    const Run start = moxa({"ctl", "start", "Quor.Tessaly"});
    ASSERT_EQ(start.rc, 0) << start.out;
    const std::size_t at = start.out.find("(pid ");
    if (at != std::string::npos)
      managerPid_ = static_cast<pid_t>(std::strtol(start.out.c_str() + at + 5, nullptr, 10));
  }
  void TearDown() override {
    if (moxad_ > 0) {
      moxa({"ctl", "stop", "Quor.Tessaly"});
      ::kill(moxad_, SIGTERM);
      int status = 0;
      ::waitpid(moxad_, &status, 0);
      std::ifstream in(root_ + "/var/qn/log/moxad/Quor.Tessaly.log");
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str().find("Sanitizer"), std::string::npos) << text.str();
    }
    unsetenv("QN_ROOT");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static bool waitForPath(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!fs::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  struct Run {
    int rc;
    std::string out;
  };
  Run moxa(std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(MOXA_PROGRAM)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outPath = root_ + "/moxa.out";
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, MOXA_PROGRAM, &fa, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return {-1, ""};
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(outPath);
    std::stringstream s;
    s << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, s.str()};
  }
  // Runs `args` until it succeeds (the manager may still be starting).
  Run moxaUntilDone(std::vector<std::string> args) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    Run r;
    do {
      r = moxa(args);
      if (r.rc == 0) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return r;
  }

  std::string root_;
  pid_t moxad_ = -1;
  pid_t managerPid_ = 0;  // the first Quor.Tessalyd moxad started
};

TEST_F(TessalyUnderMoxad, AnApplicationIsDefinedListedCheckedAndDumped) {
  const Run mk = moxaUntilDone({"rsrc", "mk", "-c", "Quor.Application", "Name=web", "NodeIDs=n1",
                                "ResourceType=0", "StartCommand=/bin/true start",
                                "StopCommand=/bin/true stop", "MonitorCommand=/bin/true", "UserName=root"});
  ASSERT_EQ(mk.rc, 0) << mk.out;
  const Run ls = moxa({"rsrc", "ls", "-c", "Quor.Application", "Name", "UserName"});
  EXPECT_EQ(ls.rc, 0) << ls.out;
  EXPECT_NE(ls.out.find("web"), std::string::npos) << ls.out;
  // A relative command is refused on the owning node.
  const Run ch =
      moxa({"rsrc", "ch", "-c", "Quor.Application", "-s", "Name == \"web\"", "StopCommand=bin/stop"});
  EXPECT_EQ(ch.rc, 3) << ch.out;
  EXPECT_NE(ch.out.find("2661-011"), std::string::npos) << ch.out;
  const std::string dump = root_ + "/tessaly.dump";
  const Run d = moxa({"ctl", "dump", "Quor.Tessaly", dump});
  EXPECT_EQ(d.rc, 0) << d.out;
  std::ifstream in(dump);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nTotal entries in list of applications 1\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\nApplication web OpState 0 MoveState 8000\n"), std::string::npos) << text.str();
  // A name the manager must not write is refused, and the command says so
  // with the exit code of a refused file (14), not as stored.
  const std::string precious = root_ + "/precious";
  { std::ofstream(precious) << "keep"; }
  const std::string link = root_ + "/dump-link";
  ASSERT_EQ(::symlink(precious.c_str(), link.c_str()), 0);
  const Run refused = moxa({"ctl", "dump", "Quor.Tessaly", link});
  EXPECT_EQ(refused.rc, 14) << refused.out;
  EXPECT_NE(refused.out.find("symbolic link"), std::string::npos) << refused.out;
  std::ifstream kept(precious);
  std::stringstream keptText;
  keptText << kept.rdbuf();
  EXPECT_EQ(keptText.str(), "keep");

  // Killed, the manager is started again by moxad and still has the
  // application (its rows are in the node's registry).
  ASSERT_GT(managerPid_, 0);
  ASSERT_EQ(::kill(managerPid_, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  Run again;
  do {
    std::this_thread::sleep_for(100ms);
    again = moxa({"rsrc", "ls", "-c", "Quor.Application", "Name"});
  } while ((again.rc != 0 || again.out.find("web") == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(again.rc, 0) << again.out;
  EXPECT_NE(again.out.find("web"), std::string::npos) << again.out;
}

// The recovery daemon's start-up beside the manager: its class query files
// "Quor.Application" and "Quor.ServiceIP" as the core object does, and its
// attribute query of the class reads the class's operational state.
TEST_F(TessalyUnderMoxad, TheRecoveryDaemonsStartUpGetsTheApplicationClass) {
  QUIVSessionV1 session(QUIVTrace::QUIV_TRACE_LEVEL_NONE, nullptr, 0, TN_SESSION_OPTS_SR_SCOPE);
  QuivSessionPort port(&session);
  tarntest::FakeCore core;
  setTarnPort(&port);
  setTarnCore(&core);
  std::thread dispatcher([&] {
    try {
      session.dispatchAndStay();
    } catch (const QUIVNoSessionV1&) {
    }
  });
  // Until the manager serves its classes (it has just been started).
  const auto served = std::chrono::steady_clock::now() + kLimit;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < served) {
    tarntest::FakeCore probe;
    QUIVQdefResClassRequestV1 classes(nullptr, 1);
    QdefClsResp defs(&probe, false);
    session.submitRequest(&classes, &defs);
    found = probe.findClassByName("Quor.Application") != nullptr;
    if (!found) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(found) << "Quor.Application is not served";
  if (found) {
    QUIVQdefResClassRequestV1 classes(nullptr, 1);
    QdefClsResp defs(&core, false);
    session.submitRequest(&classes, &defs);
    EXPECT_TRUE(core.hasClsInfo);
    ClassInfo* app = core.findClassByName("Quor.Application");
    ASSERT_NE(app, nullptr);
    EXPECT_FALSE(app->isMyClass());
    EXPECT_NE(core.findClassByName("Quor.ServiceIP"), nullptr);
    // The class's attributes, as the daemon asks for a class it manages.
    TarnOps ops;
    ClassInfo* info = nullptr;
    EXPECT_FALSE(ops.getRsrcClsAttr(app->getClassId(), info, true, ZenorInit::NORMAL));
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->stateQueried(kQueriedAllStates));
    EXPECT_TRUE(info->getOpState());
  }
  session.close();
  dispatcher.join();
  setTarnPort(nullptr);
  setTarnCore(nullptr);
}

}  // namespace
