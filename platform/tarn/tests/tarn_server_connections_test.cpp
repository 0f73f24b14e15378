// The server against clients that do not play by the rules: frames begun and
// never finished, connections that end inside a frame, one user opening
// connection after connection, and a process out of descriptors. Every drop
// is logged with its reason, and the server goes on serving.
#include <ostream>
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>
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

#include <qn/clock.h>
#include <qn/node_log.h>
#include <qn/testing/descriptor_exhaustion.h>
#include <qn/testing/recorded_lines.h>
#include <qn/testing/socket_drained.h>

#include "moxa_rmf/RMAccess.h"
#include "moxa_rmf/RMErrors.h"

#include "tarn/TarnServer.h"
#include "tarn/TarnWire.h"
#include "tarn/tn.h"
#include "qn_test/case_name.h"

namespace {

using namespace std::chrono_literals;
namespace wire = tarn::wire;

// The lines the server logs, for a bounded wait on one of them.
class LogLines : public qn::testing::RecordedLines {
 public:
  LogLines() {
    qn::setNodeLogSink([this](int, const std::string& line) { add(line); });
  }
  ~LogLines() { qn::setNodeLogSink(nullptr); }
};

int socketFor() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool connectTo(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// True when the server closed `fd` within `ms` (real time).
bool closedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// A hello and its answer: the server serves this connection.
bool helloAnswered(int fd) {
  wire::Writer w;
  wire::encode(w, wire::Hello{wire::kRoleClient, "probe"});
  if (!wire::writeAll(fd, wire::frame(wire::kHello, w.out))) return false;
  wire::FrameReader r;
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;
  std::string why;
  for (int i = 0; i < 100; ++i) {
    if (r.next(&type, &body, &why)) return type == wire::kHelloAck;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    r.feed(buf, static_cast<std::size_t>(n));
  }
  return false;
}

// A connection to the server at `path` made as user `uid` with group `gid`
// (this process is root): a child connects, so the socket carries its
// credentials, and hands the descriptor back. -1 when that fails.
int connectAs(std::uint32_t uid, std::uint32_t gid, const std::string& path) {
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return -1;
  const std::string dir = path.substr(0, path.rfind('/'));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.substr(path.rfind('/') + 1).c_str(), sizeof addr.sun_path - 1);
  const pid_t pid = ::fork();
  if (pid == 0) {  // only system calls from here on
    int fd = -1;
    if (::chdir(dir.c_str()) == 0 && ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 &&
        ::setuid(uid) == 0) {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd = -1;
    }
    char byte = fd >= 0 ? 1 : 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (fd >= 0) {
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ::_exit(::sendmsg(sp[1], &m, 0) == 1 ? 0 : 1);
  }
  ::close(sp[1]);
  int fd = -1;
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  if (pid > 0 && ::recvmsg(sp[0], &m, MSG_CMSG_CLOEXEC) == 1 && byte == 1) {
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (c != nullptr && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  ::close(sp[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return fd;
}

// The answer to `cmd` on a connection that said hello; empty when none
// comes within ten seconds.
std::vector<wire::AnswerRecord> answerTo(int fd, const wire::Command& cmd) {
  wire::Writer w;
  w.u32(7);
  wire::encode(w, cmd);
  if (!wire::writeAll(fd, wire::frame(wire::kRequest, w.out))) return {};
  wire::FrameReader r;
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;
  std::string why;
  for (int i = 0; i < 100; ++i) {
    if (r.next(&type, &body, &why)) {
      wire::Reader in(body.data(), body.size());
      std::uint32_t tag = 0;
      std::vector<wire::AnswerRecord> recs;
      if (type != wire::kAnswer || !in.u32(&tag) || tag != 7 || !wire::decode(in, &recs)) return {};
      return recs;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    r.feed(buf, static_cast<std::size_t>(n));
  }
  return {};
}

std::vector<std::uint8_t> helloHeader(std::uint32_t length) {
  wire::Writer w;
  w.u32(wire::kMagic);
  w.u16(wire::kVersion);
  w.u16(wire::kHello);
  w.u32(length);
  return w.out;
}

class TarnServerConnections : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  void start(const tarn::TarnServerConfig& base) {
    char tmpl[] = "/tmp/tarn_conns_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("QN_ROOT", root_.c_str(), 1);
    tarn::TarnServerConfig config = base;
    config.local = tarn::TarnNode{1, 0x11, "node1"};
    server_ = std::make_unique<tarn::TarnServer>(config);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }
  int open() {
    const int fd = socketFor();
    EXPECT_TRUE(connectTo(fd, server_->socketPath()));
    fds_.push_back(fd);
    return fd;
  }
  ~TarnServerConnections() override {
    for (int fd : fds_) ::close(fd);
  }

  LogLines log_;
  std::string root_;
  std::unique_ptr<tarn::TarnServer> server_;
  std::vector<int> fds_;
};

struct HalfFrame {
  const char* name;
  std::size_t headerBytes;  // of the 12
  std::uint32_t announced;  // body length in the header
  std::size_t bodyBytes;    // sent of it
  const char* reason;
};
void PrintTo(const HalfFrame& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class TarnServerHalfFrame : public TarnServerConnections, public ::testing::WithParamInterface<HalfFrame> {};

// A frame begun and never finished closes its connection at the deadline,
// with a log line; a connection serving whole frames beside it is untouched.
TEST_P(TarnServerHalfFrame, IsClosedAtTheDeadlineAndLogged) {
  const HalfFrame& p = GetParam();
  qn::ScopedVirtualClock vc;
  tarn::TarnServerConfig config;
  config.frameDeadline = 10s;
  start(config);
  const int good = open();
  ASSERT_TRUE(helloAnswered(good));
  const int half = open();
  std::vector<std::uint8_t> bytes = helloHeader(p.announced);
  bytes.resize(p.headerBytes);
  bytes.resize(bytes.size() + p.bodyBytes, 0x55);
  ASSERT_TRUE(wire::writeAll(half, bytes));
  // Until the server has read them the connection has said nothing, and the
  // same deadline closes it as one without a hello: wait for the read.
  ASSERT_TRUE(qn::testing::drainedByPeer(half));
  // Each step passes a whole deadline, so the first one closes the connection.
  bool closed = false;
  for (int step = 0; step < 100 && !closed; ++step) {
    vc->advance(10s + 1ms);
    closed = closedWithin(half, 50);
  }
  ASSERT_TRUE(closed);
  const std::string line = log_.waitFor(p.reason);
  EXPECT_NE(line.find("no whole frame within 10000 ms"), std::string::npos) << line;
  EXPECT_FALSE(closedWithin(good, 0));
  EXPECT_TRUE(helloAnswered(open()));
  server_->stop();  // before the virtual clock goes
}

INSTANTIATE_TEST_SUITE_P(
    Frames, TarnServerHalfFrame,
    ::testing::Values(HalfFrame{"ElevenHeaderBytes", 11, 100, 0, "(11 bytes of a frame header)"},
                      HalfFrame{"TenOfAHundredBodyBytes", 12, 100, 10, "(22 bytes of a frame)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection that never says hello is closed at the same deadline as a
// frame begun, with a log line; one that said hello may stay idle.
TEST_F(TarnServerConnections, AConnectionWithoutAHelloIsClosedAtTheDeadline) {
  qn::ScopedVirtualClock vc;
  tarn::TarnServerConfig config;
  config.frameDeadline = 10s;
  start(config);
  const int good = open();
  ASSERT_TRUE(helloAnswered(good));
  const int silent = open();
  bool closed = false;
  for (int step = 0; step < 100 && !closed; ++step) {
    vc->advance(10s + 1ms);
    closed = closedWithin(silent, 50);
  }
  ASSERT_TRUE(closed);
  const std::string line = log_.waitFor("no hello within 10000 ms");
  EXPECT_NE(line.find("(uid " + std::to_string(::geteuid()) + ", no hello yet)"), std::string::npos) << line;
  EXPECT_FALSE(closedWithin(good, 0)) << "an idle connection after its hello stays";
  server_->stop();  // before the virtual clock goes
}

// A program name sent in a hello reaches the log escaped and bounded:
// neither a forged line nor a megabyte of it.
TEST_F(TarnServerConnections, AHellosNameCannotForgeOrFloodTheLog) {
  start({});
  const int fd = open();
  wire::Writer w;
  wire::encode(w,
               wire::Hello{wire::kRoleManager, "evil\n2026-12-16T07:12:03.123Z error moxad: forged\x1b[2J" +
                                                   std::string((1 << 20) - 100, 'x')});
  ASSERT_TRUE(wire::writeAll(fd, wire::frame(wire::kHello, w.out)));
  // The hello is taken (this process is root, so it may serve classes);
  // an answer without its tag then closes the connection, naming it.
  ASSERT_TRUE(wire::writeAll(fd, wire::frame(wire::kAnswer, {})));
  const std::string line = log_.waitFor("closing the connection of pid");
  EXPECT_NE(line.find("evil\\n2026-12-16T07:12:03.123Z error moxad: forged\\x1b[2J"), std::string::npos)
      << line.substr(0, 300);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_LT(line.size(), 1000u);
  EXPECT_NE(line.find("bytes more)"), std::string::npos) << line.substr(0, 300);
}

// Near the descriptor limit the last descriptors are kept for root and the
// administrators: a client-group user is refused with a reason, root is
// still served.
TEST_F(TarnServerConnections, TheLastDescriptorsAreKeptForRootAndTheAdministrators) {
  constexpr std::uint32_t kNobody = 65534;
  constexpr std::uint32_t kSocketGroup = 0;
  tarn::TarnServerConfig config;
  config.descriptorReserve = 32;
  config.access = std::make_shared<const moxa_rmf2v::RMAccessPolicy>(
      std::optional<std::uint32_t>(kSocketGroup), std::nullopt,
      [](std::uint32_t, std::uint32_t) { return std::vector<std::uint32_t>{}; });
  start(config);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Far from the limit the client-group user is served.
  const int early = connectAs(kNobody, kSocketGroup, server_->socketPath());
  ASSERT_GE(early, 0);
  fds_.push_back(early);
  ASSERT_TRUE(helloAnswered(early));
  const int rootClient = socketFor();
  fds_.push_back(rootClient);
  qn::testing::DescriptorExhaustion exhausted;
  ASSERT_TRUE(exhausted.ok());
  exhausted.release(12);  // free, but all among the last 32
  const int late = connectAs(kNobody, kSocketGroup, server_->socketPath());
  ASSERT_GE(late, 0);
  EXPECT_TRUE(closedWithin(late, 10000));
  ::close(late);
  EXPECT_TRUE(connectTo(rootClient, server_->socketPath()));
  EXPECT_TRUE(helloAnswered(rootClient)) << "root is served from the reserve";
  exhausted.end();
  const std::string line = log_.waitFor("descriptors are running out");
  EXPECT_NE(line.find("(uid 65534)"), std::string::npos) << line;
  EXPECT_NE(line.find("the last 32 are kept for root and the administrators"), std::string::npos) << line;
  EXPECT_FALSE(closedWithin(early, 0)) << "what is held stays";
}

// A connection that ends inside a frame is a drop, not a goodbye: logged.
TEST_F(TarnServerConnections, AnEndInsideAHeaderIsLogged) {
  start({});
  const int fd = socketFor();
  ASSERT_TRUE(connectTo(fd, server_->socketPath()));
  std::vector<std::uint8_t> bytes = helloHeader(40);
  bytes.resize(5);
  ASSERT_TRUE(wire::writeAll(fd, bytes));
  ::close(fd);
  const std::string line = log_.waitFor("ended inside a frame");
  EXPECT_NE(line.find("(5 bytes of a frame header)"), std::string::npos) << line;
}

// Connections of one user beyond the limit are closed at once and logged;
// a connection given back makes room again.
TEST_F(TarnServerConnections, AUserBeyondItsLimitIsRefused) {
  tarn::TarnServerConfig config;
  config.connectionsRoot = 2;
  config.connectionsPerUid = 2;
  start(config);
  const int first = open();
  ASSERT_TRUE(helloAnswered(first));
  ASSERT_TRUE(helloAnswered(open()));
  const int third = open();
  EXPECT_TRUE(closedWithin(third, 10000));
  const std::string line = log_.waitFor("refused a connection of pid");
  EXPECT_NE(line.find("(uid " + std::to_string(::geteuid()) + "): the user holds 2 connections, at most 2"),
            std::string::npos)
      << line;
  ::close(first);
  fds_.erase(fds_.begin());
  // The end of `first` is seen before a later connection is accepted only
  // once the server has read it: retry until it has.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) served = helloAnswered(open());
  EXPECT_TRUE(served);
}

// Out of descriptors: new connections are accepted and closed at once, one
// line says so, one line says when it ends, and the server still answers.
TEST_F(TarnServerConnections, OutOfDescriptorsShedsNewConnectionsAndRecovers) {
  start({});
  ASSERT_TRUE(helloAnswered(open()));
  const int served = open();  // accepted before the descriptors run out
  ASSERT_TRUE(helloAnswered(open()));
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(socketFor());
  qn::testing::DescriptorExhaustion exhausted;
  ASSERT_TRUE(exhausted.ok());
  for (int c : clients) EXPECT_TRUE(connectTo(c, server_->socketPath()));
  for (int c : clients) EXPECT_TRUE(closedWithin(c, 10000));
  EXPECT_NE(log_.waitFor("cannot accept connections (Too many open files)"), "");
  EXPECT_TRUE(helloAnswered(served)) << "the server still serves what it holds";
  exhausted.end();
  for (int c : clients) ::close(c);
  EXPECT_TRUE(helloAnswered(open()));
  EXPECT_NE(log_.waitFor("accepting connections again; 3 were closed meanwhile"), "");
  EXPECT_EQ(log_.count("cannot accept connections"), 1u);
}

enum class Caller { Outsider, Client, Admin };

struct FrameworkCall {
  const char* name;
  std::uint16_t kind;
  const char* className;
  Caller caller;
  std::uint32_t errnum;  // of the answer: 0, RM_E_PERMISSION or the class's own refusal
  const char* expression = "";
  const char* setsQuorumType = nullptr;  // a class attribute the command carries
};
constexpr std::uint32_t kRefused = moxa_rmf::RM_E_PERMISSION;
const FrameworkCall kFrameworkCalls[] = {
    {"ClientQueriesTheDomain", wire::kQueryPSelect, "Quor.PeerDomain", Caller::Client, 0},
    {"ClientQueriesNodeStates", wire::kQueryDSelect, "Quor.PeerNode", Caller::Client, 0},
    {"ClientQueriesTheNodeClass", wire::kQueryPClass, "Quor.PeerNode", Caller::Client, 0},
    {"ClientEnumeratesNodes", wire::kEnumerate, "Quor.PeerNode", Caller::Client, 0},
    {"ClientSetsNodeClass", wire::kSetClass, "Quor.PeerNode", Caller::Client, kRefused, "", "QuorumType"},
    {"ClientDefinesANode", wire::kDefine, "Quor.PeerNode", Caller::Client, kRefused},
    {"OutsiderQueriesTheDomain", wire::kQueryPSelect, "Quor.PeerDomain", Caller::Outsider, kRefused},
    {"OutsiderEnumeratesNodes", wire::kEnumerate, "Quor.PeerNode", Caller::Outsider, kRefused},
    {"ClientWatchesNodes", wire::kRegClass, "Quor.PeerNode", Caller::Client, 0, "QuorumType>=0"},
    {"OutsiderWatchesNodes", wire::kRegClass, "Quor.PeerNode", Caller::Outsider, kRefused, "QuorumType>=0"},
    // An administrator passes the check; the class itself refuses changes.
    {"AdminSetsNodeClass", wire::kSetClass, "Quor.PeerNode", Caller::Admin, TN_E_NOT_AUTHORIZED, "",
     "QuorumType"},
    {"AdminDefinesANode", wire::kDefine, "Quor.PeerNode", Caller::Admin, TN_E_NOT_AUTHORIZED},
    {"AdminQueriesTheDomain", wire::kQueryPSelect, "Quor.PeerDomain", Caller::Admin, 0},
};

void PrintTo(const FrameworkCall& c, std::ostream* os) { *os << c.name; }

class TarnServerFrameworkAccess : public TarnServerConnections,
                                  public ::testing::WithParamInterface<FrameworkCall> {};

// The server's own classes obey the domain's groups, checked by the
// framework's dispatcher as every manager's classes are: a caller of
// another user, in the client group or the administrators group by its gid
// (the socket's group, so it may connect) or in no group, is answered
// RM_E_PERMISSION for what it may not do, and the refusal is logged with
// its uid and gid.
TEST_P(TarnServerFrameworkAccess, TheDomainGroupsDecide) {
  const FrameworkCall& p = GetParam();
  constexpr std::uint32_t kNobody = 65534;
  constexpr std::uint32_t kSocketGroup = 0;  // the server runs as root
  auto groupIf = [&](Caller c) {
    return p.caller == c ? std::optional<std::uint32_t>(kSocketGroup) : std::nullopt;
  };
  tarn::TarnServerConfig config;
  config.access = std::make_shared<const moxa_rmf2v::RMAccessPolicy>(
      groupIf(Caller::Client), groupIf(Caller::Admin),
      [](std::uint32_t, std::uint32_t) { return std::vector<std::uint32_t>{}; });
  start(config);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const int fd = connectAs(kNobody, kSocketGroup, server_->socketPath());
  ASSERT_GE(fd, 0);
  fds_.push_back(fd);
  ASSERT_TRUE(helloAnswered(fd));
  wire::Command cmd;
  cmd.kind = p.kind;
  cmd.className = p.className;
  cmd.expression = p.expression;
  if (p.kind == wire::kDefine) {
    qn_value_t v{};
    v.str = const_cast<char*>("node9");
    cmd.attrs.push_back(wire::Attr{"Name", 0, wire::OwnedValue(QN_CHAR_PTR, v)});
  }
  if (p.setsQuorumType != nullptr) {
    qn_value_t v{};
    v.u32 = 1;
    cmd.attrs.push_back(wire::Attr{p.setsQuorumType, 0, wire::OwnedValue(QN_UINT32, v)});
  }
  const auto recs = answerTo(fd, cmd);
  ASSERT_FALSE(recs.empty());
  if (p.errnum == 0) {
    for (const auto& r : recs) EXPECT_EQ(r.errnum, 0u) << r.message;
    EXPECT_EQ(log_.count("refused a command"), 0u);
    return;
  }
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].errnum, p.errnum) << recs[0].message;
  if (p.errnum != kRefused) {
    EXPECT_EQ(log_.count("refused a command"), 0u);
    return;
  }
  EXPECT_NE(recs[0].message.find(std::to_string(kNobody)), std::string::npos) << recs[0].message;
  EXPECT_NE(log_.waitFor("to uid 65534 (gid 0)"), "");
}

INSTANTIATE_TEST_SUITE_P(Calls, TarnServerFrameworkAccess, ::testing::ValuesIn(kFrameworkCalls),
                         [](const ::testing::TestParamInfo<FrameworkCall>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
