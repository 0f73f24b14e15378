// The control channel against peers that do not play by the rules: frames
// begun and never finished, connections that end inside a frame, one user
// opening connection after connection, and a process out of descriptors.
// No subsystem runs: the connections alone are under test.
#include <ostream>
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ctlchan/ControlChannel.h"
#include "moxad/SubsystemController.h"
#include "qn/clock.h"
#include "qn/testing/descriptor_exhaustion.h"
#include "qn/testing/recorded_lines.h"
#include "qn/testing/socket_drained.h"
#include "qn_test/case_name.h"

namespace moxad {
namespace {

using namespace std::chrono_literals;

class ControlConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_moxad_conns.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QN_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    controller_.reset();
    clock_.reset();
    ::unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void start(const std::function<void(ControllerOptions&)>& tweak = {}) {
    ControllerOptions o;
    o.autoStart = false;
    o.log = [this](int, const std::string& line) { lines_.add(line); };
    if (tweak) tweak(o);
    controller_ = std::make_unique<SubsystemController>(std::move(o));
    controller_->start();
  }
  int connectOne() {
    std::string why;
    const int fd = ctl::connectControlSocket(controller_->socketPath(), &why);
    EXPECT_GE(fd, 0) << why;
    fds_.push_back(fd);
    return fd;
  }
  std::string waitLine(const std::string& part) { return lines_.waitFor(part); }
  std::size_t countLines(const std::string& part) { return lines_.count(part); }
  // The frames the controller sends on `fd` until `last` (or its end),
  // each wait bounded in real time (a test may hold a virtual clock).
  static std::vector<ctl::Frame> readFrames(int fd, std::optional<ctl::FrameType> last) {
    ctl::FrameDecoder decoder;
    std::vector<ctl::Frame> out;
    for (;;) {
      ctl::Frame f;
      std::string why;
      const auto next = decoder.next(&f, &why);
      if (next == ctl::FrameDecoder::Next::Bad) return out;
      if (next == ctl::FrameDecoder::Next::Frame) {
        out.push_back(f);
        if (last && f.type == *last) return out;
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return out;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      decoder.feed(buf, static_cast<std::size_t>(n));
    }
  }
  // A status command answered: the controller serves this connection.
  static bool answered(int fd) {
    ctl::Command c;
    c.op = ctl::CtlOp::Status;
    c.subsystem = "Nothing.Here";
    std::string why;
    if (!ctl::sendFrame(fd, ctl::FrameType::CtlCommand, 5, ctl::encodeCommand(c), &why)) return false;
    const auto frames = readFrames(fd, ctl::FrameType::CtlDone);
    return !frames.empty() && frames.back().type == ctl::FrameType::CtlDone;
  }
  // The frames the controller sent before it closed `fd`.
  static std::vector<ctl::Frame> untilClosed(int fd) { return readFrames(fd, std::nullopt); }

  std::string root_;
  std::unique_ptr<qn::ScopedVirtualClock> clock_;
  std::unique_ptr<SubsystemController> controller_;
  std::vector<int> fds_;
  qn::testing::RecordedLines lines_;
};

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

struct HalfFrame {
  const char* name;
  std::size_t bytes;  // of a whole status command
};
void PrintTo(const HalfFrame& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class ControlHalfFrame : public ControlConnections, public ::testing::WithParamInterface<HalfFrame> {};

TEST_P(ControlHalfFrame, EndsAtTheDeadlineWithAReasonAndALogLine) {
  clock_ = std::make_unique<qn::ScopedVirtualClock>();
  start();
  const int good = connectOne();
  ASSERT_TRUE(answered(good));
  const int half = connectOne();
  ctl::Command c;
  c.op = ctl::CtlOp::Status;
  c.subsystem = "Nothing.Here";
  const std::string whole = ctl::encodeFrame(ctl::FrameType::CtlCommand, 1, ctl::encodeCommand(c));
  std::string why;
  ASSERT_TRUE(ctl::sendAll(half, whole.substr(0, GetParam().bytes), &why));
  // Until the controller has read the bytes the deadline would end the
  // connection with none of them received: wait for the read.
  ASSERT_TRUE(qn::testing::drainedByPeer(half));
  // Each step passes a whole deadline: the first ends the connection.
  bool ended = false;
  for (int step = 0; step < 100 && !ended; ++step) {
    (*clock_)->advance(10s + 1ms);
    ended = readable(half, 50);
  }
  ASSERT_TRUE(ended);
  const auto frames = untilClosed(half);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, ctl::FrameType::Error);
  const std::string line = waitLine("no whole frame within 10000 ms");
  EXPECT_NE(line.find("(" + std::to_string(GetParam().bytes) + " bytes of it received)"), std::string::npos)
      << line;
  EXPECT_TRUE(answered(good)) << "the other client is served on";
}

INSTANTIATE_TEST_SUITE_P(Frames, ControlHalfFrame,
                         ::testing::Values(HalfFrame{"ElevenHeaderBytes", 11},
                                           HalfFrame{"HeaderAndSomeBody", 20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlConnections, AnEndInsideAHeaderIsLogged) {
  start();
  std::string why;
  const int fd = ctl::connectControlSocket(controller_->socketPath(), &why);
  ASSERT_GE(fd, 0) << why;
  ASSERT_TRUE(ctl::sendAll(fd, std::string("QNCC\x01", 5), &why));
  ::close(fd);
  EXPECT_NE(waitLine("it ended inside a frame (5 bytes of it received)"), "");
}

TEST_F(ControlConnections, AUserBeyondItsLimitIsClosedAtOnce) {
  start([](ControllerOptions& o) {
    o.connectionsRoot = 2;
    o.connectionsPerUid = 2;
  });
  ASSERT_TRUE(answered(connectOne()));
  ASSERT_TRUE(answered(connectOne()));
  const int third = connectOne();
  EXPECT_TRUE(untilClosed(third).empty());
  const std::string line = waitLine("Refused a connection of uid");
  EXPECT_NE(line.find("the user holds 2 connections, at most 2"), std::string::npos) << line;
}

// A connection that never sends a frame is ended at the frame deadline, as
// one that began a frame and stopped: it would hold a place for ever.
TEST_F(ControlConnections, AConnectionThatSendsNothingEndsAtTheDeadline) {
  clock_ = std::make_unique<qn::ScopedVirtualClock>();
  start();
  const int good = connectOne();
  ASSERT_TRUE(answered(good));
  const int silent = connectOne();
  bool ended = false;
  for (int step = 0; step < 100 && !ended; ++step) {
    (*clock_)->advance(10s + 1ms);
    ended = readable(silent, 50);
  }
  ASSERT_TRUE(ended);
  const auto frames = untilClosed(silent);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, ctl::FrameType::Error);
  EXPECT_NE(waitLine("no frame within 10000 ms"), "");
  EXPECT_TRUE(answered(good)) << "a client between its commands stays";
}

// One process of root's holding many connections with half a frame each
// (root has no limit of its own) leaves room for root's next command from
// another process.
TEST_F(ControlConnections, OneProcessHoldingHalfFramesLeavesRoomForTheNextCommand) {
  start();
  const std::string path = controller_->socketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // only system calls from here on
    ::close(ready[0]);
    ::close(hold[1]);
    for (int i = 0; i < 300; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      [[maybe_unused]] const ssize_t n = ::send(fd, "QNCC\x01", 5, MSG_NOSIGNAL);
    }
    const char done = 1;
    [[maybe_unused]] const ssize_t w = ::write(ready[1], &done, 1);
    char c;
    [[maybe_unused]] const ssize_t r = ::read(hold[0], &c, 1);  // until the test lets go
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_NE(waitLine("the process holds 16 connections, at most 16"), "");
  EXPECT_TRUE(answered(connectOne())) << "root's next command is served";
  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Another user's connections (refused, each waiting for its refusal to be
// read) cannot take the table's last places: root still gets one.
TEST_F(ControlConnections, OtherUsersLeaveTheLastPlacesToRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start([](ControllerOptions& o) {
    o.connectionsPerUid = 0;
    o.connectionsPerProcess = 0;
  });
  const std::string path = controller_->socketPath();
  // The test's own folders let the other user reach the socket.
  for (std::filesystem::path dir = std::filesystem::path(path).parent_path();
       dir.string().size() >= root_.size(); dir = dir.parent_path()) {
    ::chmod(dir.c_str(), 0755);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // only system calls from here on; the socket's group lets it connect
    ::close(ready[0]);
    ::close(hold[1]);
    if (::setgroups(0, nullptr) == 0 && ::setgid(0) == 0 && ::setuid(65534) == 0) {
      for (int i = 0; i < 300; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      }
    }
    const char done = 1;
    [[maybe_unused]] const ssize_t w = ::write(ready[1], &done, 1);
    char c;
    [[maybe_unused]] const ssize_t r = ::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_NE(waitLine("Refused a connection: 192 connections are open."), "");
  EXPECT_TRUE(answered(connectOne())) << "root has a place";
  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST_F(ControlConnections, OutOfDescriptorsShedsWithAReasonAndRecovers) {
  start();
  const int served = connectOne();
  ASSERT_TRUE(answered(served));
  std::vector<int> clients;
  for (int i = 0; i < 2; ++i) clients.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, controller_->socketPath().c_str(), sizeof addr.sun_path - 1);
  qn::testing::DescriptorExhaustion exhausted;
  ASSERT_TRUE(exhausted.ok());
  for (int c : clients) {
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  std::vector<std::vector<ctl::Frame>> got;
  for (int c : clients) got.push_back(untilClosed(c));
  EXPECT_TRUE(answered(served)) << "what is held is still served";
  exhausted.end();
  for (int c : clients) ::close(c);
  for (const auto& frames : got) {
    ASSERT_EQ(frames.size(), 1u);
    std::int32_t result = 0;
    std::string text, why;
    ASSERT_TRUE(ctl::decodeResult(frames[0].payload, &result, &text, &why));
    EXPECT_EQ(result, static_cast<std::int32_t>(ctl::CtlResult::Unreachable));
    EXPECT_NE(text.find("no descriptor left"), std::string::npos) << text;
  }
  EXPECT_NE(waitLine("Cannot accept control connections (Too many open files)"), "");
  EXPECT_TRUE(answered(connectOne()));
  EXPECT_NE(waitLine("Accepting control connections again; 2 were closed meanwhile."), "");
  EXPECT_EQ(countLines("Cannot accept control connections"), 1u);
}

}  // namespace
}  // namespace moxad
