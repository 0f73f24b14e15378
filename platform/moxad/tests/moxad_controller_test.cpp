// The subsystem controller with real child processes: the test resource
// manager (moxad_echo_rm) runs under it. The controller's own deadlines run
// on a virtual clock, which the tests move to reach back-offs and limits;
// the children run in real time, so the tests wait for their effects with
// short real polls under generous deadlines.
#include "moxad/SubsystemController.h"

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "moxa_base/CDaemon.h"
#include "moxa_base/CException.h"
#include "ctlchan/ControlChannel.h"
#include "moxad/ControlClient.h"
#include "qn/clock.h"
#include "qn/root_path.h"

namespace moxad {
namespace {

using namespace std::chrono_literals;
using ctl::CtlOp;
using ctl::CtlResult;
using ctl::SubsystemState;

constexpr char kRm[] = "Fixture.EchoRM";
constexpr auto kRealDeadline = std::chrono::seconds(30);

int res(CtlResult r) { return static_cast<int>(r); }

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_moxad_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    clock_ = std::make_unique<qn::ScopedVirtualClock>();
  }

  void TearDown() override {
    controller_.reset();
    clock_.reset();
    unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void writeFile(const std::string& systemPath, const std::string& text) {
    const std::string path = qn::rootPath(systemPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  void writeDomain() {
    writeFile("/var/qn/cfg/domain",
              "version 1\ncluster Alpha\nlocal 1\nnode 1 0x00000000000000a1 n1 127.0.0.1\n");
  }

  // The test manager under `name` with `args`.
  void writeList(const std::string& args = "", const std::string& start = "manual",
                 const std::string& name = kRm) {
    writeFile("/var/qn/cfg/subsystems", "# test list\n" + name + " " + start + " " + MOXAD_ECHO_RM +
                                            (args.empty() ? "" : " " + args) + "\n");
  }

  void startController(std::function<void(ControllerOptions&)> tweak = {}) {
    ControllerOptions o;
    o.burstLimit = 3;
    o.log = [this](int, const std::string& line) {
      std::lock_guard<std::mutex> lk(logMu_);
      log_ += line + "\n";
    };
    if (tweak) tweak(o);
    controller_ = std::make_unique<SubsystemController>(std::move(o));
    controller_->start();
  }

  ControlReply run(CtlOp op, const std::string& name = kRm, ctl::Request request = {}) {
    ControlClient client;
    ctl::Command c;
    c.op = op;
    c.subsystem = name;
    c.request = std::move(request);
    return client.run(c, std::nullopt);
  }

  ControlReply request(short code, std::string data = {}, short parm1 = 0) {
    return run(CtlOp::Request, kRm, ctl::Request{code, parm1, 0, std::move(data)});
  }

  ctl::StatusRecord status() {
    ControlReply r = run(CtlOp::Status);
    EXPECT_TRUE(r.status.has_value()) << r.text;
    return r.status.value_or(ctl::StatusRecord{});
  }

  // Polls the status until `pred` holds (real time: children run for real).
  ctl::StatusRecord waitStatus(const std::function<bool(const ctl::StatusRecord&)>& pred, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + kRealDeadline;
    ctl::StatusRecord s{};
    while (std::chrono::steady_clock::now() < deadline) {
      s = status();
      if (pred(s)) return s;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "timed out waiting for " << what << "; state " << ctl::subsystemStateName(s.state)
                  << "\nlog:\n"
                  << logText();
    return s;
  }

  // Waits until the manager's init thread has finished (it sets the status
  // text last).
  void waitReady() {
    const auto deadline = std::chrono::steady_clock::now() + kRealDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (run(CtlOp::Status).text.find("Fixture.EchoRM serves") != std::string::npos) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the manager never became ready\n" << logText();
  }

  std::string logText() {
    std::lock_guard<std::mutex> lk(logMu_);
    return log_;
  }

  void advance(qn::Duration d) { (*clock_)->advance(d); }
  // Moves virtual time on and returns once the controller has acted on it,
  // so that a test can show that nothing happened without sleeping: the
  // timer thread has taken its turn with the new time (it woke the loop or
  // waits on), and the loop, which runs what is due at the top of every
  // turn, has begun a turn since and answered a command in it, so the next
  // status shows what that time made happen.
  void advanceAndSettle(qn::Duration d) {
    advance(d);
    ASSERT_TRUE((*clock_)->waitIdle()) << "the controller's timer did not come back to its wait";
    // Answered in a turn that may have begun before the advance; the next
    // command's turn begins after this answer.
    (void)run(CtlOp::Status);
  }

  std::string root_;
  std::unique_ptr<qn::ScopedVirtualClock> clock_;
  std::unique_ptr<SubsystemController> controller_;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(ControllerTest, StartShowsStatusAndStopEndsWithExitCodeZero) {
  writeDomain();
  writeList();
  startController();

  ControlReply r = run(CtlOp::Start);
  ASSERT_EQ(r.result, res(CtlResult::Ok)) << r.text << logText();
  EXPECT_NE(r.text.find("Subsystem Fixture.EchoRM started (pid "), std::string::npos) << r.text;

  // The daemon's status text arrives as the daemon set it, '%' and all.
  const ctl::StatusRecord s = waitStatus(
      [](const ctl::StatusRecord& st) {
        return st.state == static_cast<std::uint32_t>(SubsystemState::Active);
      },
      "active");
  EXPECT_GT(s.pid, 0);
  waitReady();
  r = run(CtlOp::Status);
  EXPECT_EQ(r.result, 0);
  EXPECT_NE(r.text.find("Subsystem Fixture.EchoRM is active.\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("2 things, 100% of them 42-ready\n100% verbatim %d %s\n"), std::string::npos)
      << r.text;

  // A second start is refused while it runs.
  r = run(CtlOp::Start);
  EXPECT_EQ(r.result, res(CtlResult::AlreadyActive)) << r.text;

  r = run(CtlOp::Stop);
  EXPECT_EQ(r.result, res(CtlResult::Ok)) << r.text;
  EXPECT_EQ(r.done.exitCode, 0);
  EXPECT_EQ(r.done.signal, 0);
  EXPECT_NE(r.text.find("stopped: exit code 0"), std::string::npos) << r.text;
  EXPECT_EQ(::kill(s.pid, 0), -1);

  const ctl::StatusRecord after = status();
  EXPECT_EQ(after.state, static_cast<std::uint32_t>(SubsystemState::Stopped));
  EXPECT_EQ(after.lastExitCode, 0);
  EXPECT_EQ(after.restarts, 0u);
  // A stopped subsystem is not restarted, however long one waits.
  advanceAndSettle(10min);
  EXPECT_EQ(status().state, static_cast<std::uint32_t>(SubsystemState::Stopped));
  EXPECT_EQ(run(CtlOp::Stop).result, res(CtlResult::NotActive));
}

// A stop that comes while the manager's init thread still builds its class
// ends it as cleanly as a late one (the daemon object outlives that thread).
TEST_F(ControllerTest, StopRightAfterStartEndsWithZero) {
  writeDomain();
  writeList();
  startController();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(run(CtlOp::Start).result, 0) << logText();
    const ControlReply r = run(CtlOp::Stop);
    EXPECT_EQ(r.result, 0) << r.text;
    EXPECT_EQ(r.done.exitCode, 0) << "run " << i;
  }
}

TEST_F(ControllerTest, CrashIsRestartedAfterTheBackOff) {
  writeDomain();
  writeList();
  startController();
  ASSERT_EQ(run(CtlOp::Start).result, 0) << logText();
  const auto first = waitStatus([](const auto& s) { return s.state == 2; }, "active");
  // An abort, as a failed assertion ends a daemon (the sanitizers leave
  // SIGABRT alone, unlike SIGSEGV).
  ASSERT_EQ(::kill(first.pid, SIGABRT), 0);

  const auto waiting = waitStatus([](const auto& s) { return s.state == 4; }, "waiting");
  EXPECT_EQ(waiting.lastSignal, SIGABRT);
  EXPECT_EQ(waiting.failures, 1u);
  EXPECT_NE(logText().find("ended: signal 6 (SIGABRT)"), std::string::npos) << logText();

  advance(1s);
  const auto second = waitStatus([](const auto& s) { return s.state == 2; }, "active again");
  EXPECT_NE(second.pid, first.pid);
  EXPECT_EQ(second.restarts, 1u);
  EXPECT_EQ(run(CtlOp::Stop).done.exitCode, 0);
}

// While the node is being protected (reset, halt, moxad's restart), what
// ends stays ended: neither its back-off nor a command starts it again.
TEST_F(ControllerTest, NothingStartsOnceStartsAreHeld) {
  writeDomain();
  writeList();
  startController();
  ASSERT_EQ(run(CtlOp::Start).result, 0) << logText();
  const auto first = waitStatus([](const auto& s) { return s.state == 2; }, "active");
  controller_->holdStarts();
  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  const auto ended = waitStatus([](const auto& s) { return s.state == 0; }, "stopped");
  EXPECT_EQ(ended.lastSignal, SIGKILL);
  EXPECT_NE(logText().find("is not restarted (signal 9 (SIGKILL)): the node is being protected"),
            std::string::npos)
      << logText();
  advanceAndSettle(10min);
  const auto later = status();
  EXPECT_EQ(later.state, 0u) << logText();
  EXPECT_EQ(later.restarts, 0u);
  const ControlReply r = run(CtlOp::Start);
  EXPECT_NE(r.result, 0) << r.text;
  EXPECT_NE(r.text.find("the node is being protected"), std::string::npos) << r.text;
  EXPECT_EQ(status().state, 0u);
}

TEST_F(ControllerTest, ExitCode255IsNotRestarted) {
  // No domain definition: the manager finds cluster "IW" and ends with 255.
  writeList();
  startController();
  // The daemon may connect before its init thread ends it, or not: the
  // start answers "started" or "ended during its start" accordingly.
  ControlReply r = run(CtlOp::Start);
  if (r.result == res(CtlResult::DaemonEnded)) {
    EXPECT_EQ(r.done.exitCode, 255);
    EXPECT_NE(r.text.find("ended during its start: exit code 255"), std::string::npos) << r.text;
  } else {
    EXPECT_EQ(r.result, res(CtlResult::Ok)) << r.text << logText();
  }
  const auto s =
      waitStatus([](const auto& st) { return st.state == 0 && st.lastExitCode == 255; }, "ended with 255");
  EXPECT_EQ(s.restarts, 0u);
  EXPECT_TRUE(s.flags & ctl::kStatusFlagNoRestart);
  advanceAndSettle(10min);
  EXPECT_EQ(status().state, static_cast<std::uint32_t>(SubsystemState::Stopped));
  EXPECT_NE(logText().find("is not restarted (exit code 255)"), std::string::npos) << logText();
}

TEST_F(ControllerTest, NoRestartNoticeHoldsForAnyExitCode) {
  writeDomain();
  writeList("--no-restart 7");
  startController();
  run(CtlOp::Start);
  const auto s = waitStatus([](const auto& st) { return st.state == 0 && st.lastExitCode == 7; }, "ended");
  EXPECT_TRUE(s.flags & ctl::kStatusFlagNoRestart);
  advanceAndSettle(10min);
  EXPECT_EQ(status().state, static_cast<std::uint32_t>(SubsystemState::Stopped));
  EXPECT_NE(logText().find("asks not to be restarted (exit code 7)"), std::string::npos) << logText();
}

TEST_F(ControllerTest, FailingAtEveryStartStopsAfterTheBurstLimit) {
  writeDomain();
  writeList("--fail-start");
  startController();  // burst limit 3
  ControlReply r = run(CtlOp::Start);
  EXPECT_EQ(r.result, res(CtlResult::DaemonEnded)) << r.text;
  EXPECT_EQ(r.done.exitCode, 3);

  // Back-offs 1 s, 2 s, 4 s: each restart comes only once its delay passed.
  const qn::Duration delays[] = {1s, 2s, 4s};
  for (unsigned n = 1; n <= 3; ++n) {
    waitStatus([n](const auto& s) { return s.state == 4 && s.failures == n; }, "waiting");
    advanceAndSettle(delays[n - 1] - 100ms);
    EXPECT_EQ(status().restarts, n - 1) << "restarted before its back-off";
    advance(100ms);
    waitStatus([n](const auto& s) { return s.restarts == n && s.state != 1; }, "restarted and ended");
  }
  const auto s = waitStatus([](const auto& st) { return st.state == 5; }, "inoperative");
  EXPECT_EQ(s.failures, 4u);
  EXPECT_EQ(s.lastExitCode, 3);
  EXPECT_NE(logText().find("ended 4 times in a row within 60 s of its start; it is no longer restarted"),
            std::string::npos)
      << logText();
  advanceAndSettle(1h);
  EXPECT_EQ(status().restarts, 3u);

  // An explicit start begins afresh.
  r = run(CtlOp::Start);
  EXPECT_EQ(r.result, res(CtlResult::DaemonEnded));
  const auto again = status();
  EXPECT_EQ(again.restarts, 0u);
  EXPECT_EQ(again.failures, 1u);
}

// A subsystem that ends to rejoin its group (group services died under it,
// or its side lost a merge) is no failure: it is started again after the
// growing back-off however often that happens, so it runs again once group
// services are back.
TEST_F(ControllerTest, EndingToRejoinIsRestartedPastTheBurstLimitAndIsNoFailure) {
  writeDomain();
  writeList("--rejoin");
  startController();  // burst limit 3
  ControlReply r = run(CtlOp::Start);
  EXPECT_EQ(r.done.exitCode, moxad::kSubsystemExitRejoin) << r.text;
  const qn::Duration delays[] = {1s, 2s, 4s, 8s, 16s};
  for (unsigned n = 1; n <= 5; ++n) {
    const auto w = waitStatus([n](const auto& s) { return s.state == 4 && s.restarts == n - 1; }, "waiting");
    EXPECT_EQ(w.failures, 0u);
    EXPECT_EQ(w.lastExitCode, moxad::kSubsystemExitRejoin);
    advanceAndSettle(delays[n - 1] - 100ms);
    EXPECT_EQ(status().restarts, n - 1) << "restarted before its back-off";
    advance(100ms);
    waitStatus([n](const auto& s) { return s.restarts == n && s.state != 1; }, "restarted and ended");
  }
  EXPECT_NE(status().state, 5u) << "made inoperative";
  EXPECT_NE(
      logText().find("Subsystem Fixture.EchoRM ended to rejoin its group; it is started again in 1000 ms."),
      std::string::npos)
      << logText();
  EXPECT_EQ(logText().find("failure 1 of at most"), std::string::npos) << logText();
}

TEST_F(ControllerTest, LongRunClearsTheFailureCount) {
  writeDomain();
  writeList();
  startController();
  ASSERT_EQ(run(CtlOp::Start).result, 0);
  for (int i = 0; i < 5; ++i) {
    const auto s = waitStatus([](const auto& st) { return st.state == 2; }, "active");
    advance(61s);  // a stable run
    ASSERT_EQ(::kill(s.pid, SIGKILL), 0);
    const auto w = waitStatus([](const auto& st) { return st.state == 4; }, "waiting");
    EXPECT_EQ(w.failures, 1u) << "run " << i;
    advance(1s);
  }
  waitStatus([](const auto& st) { return st.state == 2; }, "active");
  run(CtlOp::Stop);
}

TEST_F(ControllerTest, InitThreadFailureEndsTheDaemonAndIsRestarted) {
  writeDomain();
  writeList("--init-throw");
  startController();
  run(CtlOp::Start);
  const auto s = waitStatus([](const auto& st) { return st.state == 4; }, "waiting");
  EXPECT_EQ(s.lastExitCode, 1);
  std::ifstream in(qn::rootPath("/var/qn/log/moxad/Fixture.EchoRM.log"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Init thread of Fixture.EchoRM ended by exception: "
                            "the test asked the init thread to fail"),
            std::string::npos)
      << text.str();
}

TEST_F(ControllerTest, RequestsReachTheDaemonWithTheirParameters) {
  writeDomain();
  writeList();
  startController();
  ASSERT_EQ(run(CtlOp::Start).result, 0) << logText();
  waitReady();

  const std::string dump = root_ + "/dump.txt";
  ControlReply r = request(776, dump);
  EXPECT_EQ(r.result, 0) << r.text;
  EXPECT_EQ(r.text, "Query all EchoRM resources and store result in file [" + dump + "]\n");
  std::ifstream in(dump);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "Total entries in list of things 2\nThing Thing1 Count 1\nThing Thing2 Count 2\n");

  // An action through the framework's control points, then the dump again.
  r = request(780);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.text, "Bumped 2 things\n");
  ASSERT_EQ(request(776, dump).result, 0);
  std::ifstream again(dump);
  std::stringstream bumped;
  bumped << again.rdbuf();
  EXPECT_EQ(bumped.str(), "Total entries in list of things 2\nThing Thing1 Count 2\nThing Thing2 Count 3\n");

  // Without a file name the dump goes to "-no file-" in the daemon's folder.
  r = request(776);
  EXPECT_NE(r.text.find("[-no file-]"), std::string::npos) << r.text;
  EXPECT_TRUE(std::filesystem::exists(qn::rootPath("/var/qn/run/Fixture.EchoRM/-no file-")));

  r = request(777, root_ + "/diag.txt");
  EXPECT_EQ(r.result, 0);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/diag.txt"));

  r = request(moxa_base::DAE_REQ_TRACE_DETAIL, "_TRM:Info=3");
  EXPECT_EQ(r.result, 0) << r.text;
  EXPECT_EQ(r.text, "Trace setting of Fixture.EchoRM set: _TRM:Info=3\n");
  r = request(moxa_base::DAE_REQ_TRACE_DETAIL, "no=such=spec");
  EXPECT_EQ(r.result, res(CtlResult::RequestFailed));
  EXPECT_EQ(r.done.daemonResult, moxa_base::DAE_RC_INVALID);
  EXPECT_EQ(request(moxa_base::DAE_REQ_TRACE_ON, {}, 3).result, 0);
  EXPECT_EQ(request(moxa_base::DAE_REQ_TRACE_OFF).result, 0);

  r = request(moxa_base::DAE_REQ_DEBUG_CONTROL, "trace-levels");
  EXPECT_EQ(r.result, 0);
  EXPECT_NE(r.text.find("_TRM:Info="), std::string::npos) << r.text;

  r = request(775);
  EXPECT_EQ(r.result, res(CtlResult::RequestFailed));
  EXPECT_EQ(r.text, "Request 775 is not supported by Fixture.EchoRM.\n");

  // Stops go through the stop command only.
  EXPECT_EQ(request(moxa_base::DAE_REQ_STOP_NORMAL).result, res(CtlResult::Usage));
  EXPECT_EQ(status().state, static_cast<std::uint32_t>(SubsystemState::Active));
  EXPECT_EQ(run(CtlOp::Stop).done.exitCode, 0);
  EXPECT_EQ(request(776).result, res(CtlResult::NotActive));
}

TEST_F(ControllerTest, UnknownSubsystemAndBrokenListAreReported) {
  writeDomain();
  writeList();
  startController();
  ControlReply r = run(CtlOp::Status, "Fixture.None");
  EXPECT_EQ(r.result, res(CtlResult::UnknownSubsystem));
  EXPECT_NE(r.text.find("Subsystem Fixture.None is not defined in "), std::string::npos) << r.text;
  EXPECT_EQ(run(CtlOp::Start, "Fixture.None").result, res(CtlResult::UnknownSubsystem));

  writeFile("/var/qn/cfg/subsystems", "Fixture.EchoRM sometimes /bin/true\n");
  r = run(CtlOp::Start);
  EXPECT_EQ(r.result, res(CtlResult::Configuration));
  EXPECT_NE(r.text.find("line 1: the start mode must be"), std::string::npos) << r.text;

  writeFile("/var/qn/cfg/subsystems", "Fixture.Gone manual /nonexistent/program\n");
  r = run(CtlOp::Start, "Fixture.Gone");
  EXPECT_EQ(r.result, res(CtlResult::StartFailed));
  EXPECT_NE(r.text.find("/nonexistent/program: No such file or directory"), std::string::npos) << r.text;
}

TEST_F(ControllerTest, DaemonThatIgnoresTheStopIsKilledAfterTheLimit) {
  writeDomain();
  writeList("--ignore-stop");
  startController();
  ASSERT_EQ(run(CtlOp::Start).result, 0);
  ControlReply r;
  std::thread stopper([&] { r = run(CtlOp::Stop); });
  waitStatus([](const auto& s) { return s.state == 3; }, "stopping");
  advance(61s);
  stopper.join();
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.done.signal, SIGKILL);
  EXPECT_NE(r.text.find("did not stop within 60 s; it was killed"), std::string::npos) << r.text;
  EXPECT_EQ(status().state, static_cast<std::uint32_t>(SubsystemState::Stopped));
}

TEST_F(ControllerTest, AutoSubsystemsStartWithTheControllerAndStopWithIt) {
  writeDomain();
  writeList("", "auto");
  startController();
  const auto s = waitStatus([](const auto& st) { return st.state == 2; }, "active");
  controller_->shutdown();
  EXPECT_EQ(::kill(s.pid, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(controller_->socketPath()));
  EXPECT_NE(logText().find("ended: exit code 0"), std::string::npos) << logText();
}

TEST_F(ControllerTest, SecondControllerOnTheSameRootIsRefused) {
  startController();
  SubsystemController second;
  try {
    second.start();
    FAIL() << "second controller started";
  } catch (const moxa_base::CException& e) {
    EXPECT_EQ(e.getErrorCode(), EADDRINUSE);
  }
  EXPECT_EQ(run(CtlOp::Status, "x").result, res(CtlResult::UnknownSubsystem));
}

// A raw connection of the test itself.
int rawConnect() {
  std::string why;
  return ctl::connectControlSocket(qn::rootPath(ctl::kControlSocketPath), &why);
}

// Reads frames until the connection closes; returns them.
std::vector<ctl::Frame> readUntilClosed(int fd) {
  ctl::FrameConnection c(fd);
  std::vector<ctl::Frame> frames;
  std::string why;
  for (;;) {
    ctl::Frame f;
    if (c.receive(&f, std::nullopt, &why) != ctl::FrameConnection::Got::Frame) return frames;
    frames.push_back(f);
  }
}

TEST_F(ControllerTest, MalformedFrameIsRefusedWithoutHarmingOtherClients) {
  writeDomain();
  writeList();
  startController();
  ASSERT_EQ(run(CtlOp::Start).result, 0);
  ControlClient steady;
  ctl::Command statusCmd;
  statusCmd.op = CtlOp::Status;
  statusCmd.subsystem = kRm;
  ASSERT_EQ(steady.run(statusCmd, std::nullopt).result, 0);

  struct Case {
    const char* label;
    std::string bytes;
    const char* why;
  };
  std::string badMagic = ctl::encodeFrame(ctl::FrameType::CtlCommand, 1, "");
  badMagic[0] = 'X';
  std::string longFrame = ctl::encodeFrame(ctl::FrameType::CtlText, 1, "");
  longFrame[8] = '\x01';
  longFrame[10] = '\x01';  // 65537 bytes
  ctl::Command badName = statusCmd;
  std::string badCommand = ctl::encodeCommand(badName);
  badCommand[8] = '\x7f';  // name length beyond the frame
  const Case cases[] = {
      {"magic", badMagic, "bad frame magic"},
      {"length", longFrame, "too long"},
      {"record", ctl::encodeFrame(ctl::FrameType::CtlCommand, 1, badCommand), "lengths do not match"},
      {"clientSendsDaemonFrame", ctl::encodeFrame(ctl::FrameType::DaemonDone, 1, ctl::encodeResult(0)),
       "unexpected frame type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    std::string why;
    ASSERT_TRUE(ctl::sendAll(
        fd, c.bytes + ctl::encodeFrame(ctl::FrameType::CtlCommand, 2, ctl::encodeCommand(statusCmd)), &why));
    const auto frames = readUntilClosed(fd);
    ::close(fd);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, ctl::FrameType::Error);
    std::int32_t result = 0;
    std::string text;
    ASSERT_TRUE(ctl::decodeResult(frames[0].payload, &result, &text, &why));
    EXPECT_EQ(result, res(CtlResult::Protocol));
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    EXPECT_EQ(steady.run(statusCmd, std::nullopt).result, 0) << "the steady client was harmed";
  }

  // A frame cut off by a closing peer harms nobody either.
  int fd = rawConnect();
  std::string whole = ctl::encodeFrame(ctl::FrameType::CtlCommand, 3, ctl::encodeCommand(statusCmd));
  std::string why;
  ASSERT_TRUE(ctl::sendAll(fd, whole.substr(0, whole.size() - 3), &why));
  ::close(fd);

  // A daemon hello from a process the controller did not start.
  fd = rawConnect();
  ASSERT_TRUE(ctl::sendFrame(fd, ctl::FrameType::DaemonHello, 0, ctl::encodeHello(kRm), &why));
  auto frames = readUntilClosed(fd);
  ::close(fd);
  ASSERT_EQ(frames.size(), 1u);
  std::int32_t result = 0;
  std::string text;
  ASSERT_TRUE(ctl::decodeResult(frames[0].payload, &result, &text, &why));
  EXPECT_EQ(result, res(CtlResult::NotPermitted));
  EXPECT_NE(text.find("is not a subsystem started by this controller"), std::string::npos) << text;

  const auto s = status();
  EXPECT_EQ(s.state, 2u);
  EXPECT_EQ(s.restarts, 0u);
  EXPECT_EQ(steady.run(statusCmd, std::nullopt).result, 0);
  EXPECT_NE(logText().find("Refused a malformed frame from pid " + std::to_string(::getpid())),
            std::string::npos);
  EXPECT_EQ(run(CtlOp::Stop).done.exitCode, 0);
}

TEST_F(ControllerTest, RequestFromUnprivilegedUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child drops to uid 65534 (nobody)";
  writeDomain();
  writeList();
  startController();

  // Prepared before the fork: the child only makes system calls.
  ctl::Command cmd;
  cmd.op = CtlOp::Start;
  cmd.subsystem = kRm;
  const std::string frame = ctl::encodeFrame(ctl::FrameType::CtlCommand, 1, ctl::encodeCommand(cmd));
  const std::string path = qn::rootPath(ctl::kControlSocketPath);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The socket is root's with mode 0660: the child keeps group 0 so that it
  // can connect at all, and is refused by its uid alone.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const gid_t groups[] = {0};
    if (::setgroups(1, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(101);
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      ::_exit(102);
    }
    char buf[512];
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < 24 || ctl::detail::getU16(buf + 6) != static_cast<std::uint16_t>(ctl::FrameType::Error)) {
      ::_exit(103);
    }
    ::_exit(ctl::detail::getI32(buf + 16));
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), res(CtlResult::NotPermitted));
  EXPECT_NE(logText().find("Refused a connection of uid 65534"), std::string::npos) << logText();
  // Nothing was started, and root's commands still work.
  EXPECT_EQ(status().state, static_cast<std::uint32_t>(SubsystemState::Stopped));
  EXPECT_EQ(run(CtlOp::Start).result, 0);
  EXPECT_EQ(run(CtlOp::Stop).done.exitCode, 0);
}

}  // namespace
}  // namespace moxad
