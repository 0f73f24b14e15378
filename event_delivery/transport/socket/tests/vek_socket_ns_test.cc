// Tests that need the machine's network: a real rpcbind (on its fixed port
// 111), raw ICMP sockets and host names of our own. Each test process enters
// a private network and mount namespace first (loopback only, its own
// /run, /etc/hosts and /etc/rpc), so these tests are hermetic and may run in
// parallel. They need root; without it they are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "eipc.h"
#include "ipc_oqa.h"
#include "qn/eventd/event_server.h"
#include "socket_test_support.h"
#include "vek_api.h"
#include "vek_handle.h"
#include "vek_socket_transport.h"
#include "qn_test/case_print.h"

// libtirpc's pmap_set, which only the tests call to register programs,
// leaks the address it converts (the report's stack is cut at the
// library's converter, so that is what is named).
extern "C" const char* __lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }

namespace {

using qn::eventd::EventServer;

// The loop in StartRpcbind doesn't stop at a match, so the last executable path wins:
// /usr/sbin/rpcbind when both exist.
constexpr const char* kRpcbindPaths[] = {"/sbin/rpcbind", "/usr/sbin/rpcbind"};
// This number gets an entry named evsrv in the private /etc/rpc, so a configuration can refer to
// it by name.
constexpr long kTestProgram = 200001;
// This one has no entry in /etc/rpc from us and is reached by its number alone.
constexpr long kTestProgramByNumber = 200002;

std::string ReadAll(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The namespace of this process: entered once, by the first test.
class PrivateNetwork {
 public:
  // Built on the first call and destroyed at process exit, so the tests of a process share one
  // namespace and one rpcbind. The first call must come before other threads are started: unshare
  // moves only the calling thread, and threads inherit the namespace of the one that creates them.
  static PrivateNetwork& Get() {
    static PrivateNetwork net;
    return net;
  }
  // Empty after a complete set-up; otherwise the reason, which SetUp gives when it skips a test.
  const std::string& failure() const { return failure_; }

  // Replaces our /etc/hosts (the machine's lines stay in front).
  void SetHosts(const std::vector<std::string>& lines) {
    std::ofstream out(hosts_, std::ios::trunc);  // same file: the bind mount keeps showing it
    // Each call starts again from the machine's lines, so names set by an earlier test are gone.
    // The base text ends in a newline unless it is empty, so the first added line can't run into
    // it.
    out << base_hosts_;
    for (const auto& l : lines) out << l << "\n";
  }

  // Forks rpcbind once per process and then waits for a successful connection to port 111; later
  // calls return at once. If the exec fails, the child leaves with 127 and the parent notices only
  // because the wait runs out.
  bool StartRpcbind() {
    if (rpcbind_ > 0) return true;
    const char* path = nullptr;
    for (const char* p : kRpcbindPaths)
      if (::access(p, X_OK) == 0) path = p;
    if (!path) return false;
    rpcbind_ = ::fork();
    if (rpcbind_ == 0) {
      // Ends with this process, so the namespace goes away with it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execl(path, "rpcbind", "-f", "-w", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it takes connections on its port.
    return edsock::WaitUntil([] {
      // Each attempt takes a fresh socket, because a socket whose connect has failed can't
      // portably be used for another try.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(111);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return ok;
    });
  }

  // rpcbind is ended and reaped first. The two backing files lie in the machine's /tmp, which the
  // private mounts don't cover, so they must be unlinked here or they would outlive the process.
  ~PrivateNetwork() {
    if (rpcbind_ > 0) {
      ::kill(rpcbind_, SIGTERM);
      ::waitpid(rpcbind_, nullptr, 0);
    }
    if (!hosts_.empty()) ::unlink(hosts_.c_str());
    if (!rpc_.empty()) ::unlink(rpc_.c_str());
  }

 private:
  // The steps depend on each other: unshare needs root, the mounts must come after it, and the
  // private files need the mount namespace. Each early return leaves its reason in failure_ and
  // the later steps undone.
  PrivateNetwork() {
    if (::geteuid() != 0) {
      failure_ =
          "needs root: rpcbind's fixed port 111 and raw ICMP sockets are used in a private network namespace";
      return;
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      failure_ = std::string("cannot enter a private network namespace: ") + std::strerror(errno);
      return;
    }
    // Mount events may be shared with the parent namespace, so "/" is made private first;
    // otherwise the mounts that follow could appear on the machine itself. The tmpfs then hides
    // the machine's /run, which matters because Unix sockets with a path there are reached through
    // the file system and not through the network namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      failure_ = std::string("cannot mount a private /run: ") + std::strerror(errno);
      return;
    }
    // This socket carries no traffic; it is only the descriptor that the interface ioctls need.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // A new network namespace starts with its loopback interface down. The flags are read first so
    // that IFF_UP is added to those already set instead of replacing them.
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    if (!up) {
      failure_ = std::string("cannot bring up the loopback interface: ") + std::strerror(errno);
      return;
    }
    // Must be read before the bind mount below, after which this path shows our copy.
    base_hosts_ = ReadAll("/etc/hosts");
    if (!base_hosts_.empty() && base_hosts_.back() != '\n') base_hosts_ += "\n";
    hosts_ = PrivateCopy("/etc/hosts", base_hosts_);
    // The leading newline ends a last line that may lack one. The entry then reads "evsrv", a tab
    // and 200001.
    rpc_ = PrivateCopy("/etc/rpc", ReadAll("/etc/rpc") + "\nevsrv\t" + std::to_string(kTestProgram) + "\n");
  }

  // A file of our own mounted over `target`; its path, or "" on failure.
  std::string PrivateCopy(const char* target, const std::string& content) {
    // mkstemp replaces the X's in place, so from then on this array holds the real path. It
    // creates the file with mode 0600; the chmod further down lets other users read it too.
    char tmpl[] = "/tmp/edc_ns_XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return "";
    ssize_t n = ::write(fd, content.data(), content.size());
    ::close(fd);
    ::chmod(tmpl, 0644);
    // A short write counts as a failure just like a refused mount, since a truncated file would
    // give wrong lookups later.
    if (n != static_cast<ssize_t>(content.size()) || ::mount(tmpl, target, nullptr, MS_BIND, nullptr) != 0) {
      failure_ = std::string("cannot mount a private ") + target + ": " + std::strerror(errno);
    }
    // The path is returned even when the write or the mount failed, so that the destructor still
    // unlinks the file; failure_ carries the error.
    return tmpl;
  }

  std::string failure_;
  std::string base_hosts_;
  std::string hosts_;
  std::string rpc_;
  // Stays -1 until the fork. The destructor's test for a positive value matters: kill with -1
  // would signal every process that root may reach.
  pid_t rpcbind_ = -1;
};

// Fixture that gives a test its own root directory, servers and send handles inside the shared
// namespace. Server and Handle record what they create, and TearDown takes it down again, so a
// test body frees only what it makes by other means.
class NetworkTest : public ::testing::Test {
 protected:
  // Runs before a fixture or a server of this suite exists, so their threads start inside the
  // namespace.
  static void SetUpTestSuite() { PrivateNetwork::Get(); }
  void SetUp() override {
    if (!PrivateNetwork::Get().failure().empty()) GTEST_SKIP() << PrivateNetwork::Get().failure();
    OQA_threads_enabled = 1;
  }
  void TearDown() override {
    // Handles go before the servers, so that no handle outlives the peer it may be connected to.
    for (VekHandle* h : handles_) vek_destroy_handle(h);
    servers_.clear();
  }
  void NeedRpcbind() { ASSERT_TRUE(PrivateNetwork::Get().StartRpcbind()) << "rpcbind did not start"; }
  // The store path takes the server's index (store0, store1), so two servers of one test don't
  // share a store. The reference stays good when a further server is added, because the vector
  // holds pointers and only those move.
  EventServer& Server(qn::eventd::Options opt = {}) {
    opt.storePath = (root_.dir() / ("store" + std::to_string(servers_.size()))).string();
    servers_.push_back(std::make_unique<EventServer>(opt));
    std::string error;
    EXPECT_TRUE(servers_.back()->start(&error)) << error;
    return *servers_.back();
  }
  // Adds the lines common to these tests after the caller's own. A null result is returned without
  // being recorded, so callers check it before use.
  VekHandle* Handle(std::vector<std::string> lines) {
    for (const char* l : {"BufferEvents=NO", "TransportList=s", "sType=SOCKET"}) lines.push_back(l);
    std::string conf = root_.Write("vek.conf", lines);
    VekHandle* h = vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND);
    if (h) handles_.push_back(h);
    return h;
  }
  static SocketLocal* Local(VekHandle* h) {
    return static_cast<SocketLocal*>(h->currentTransport->info->localHandle);
  }
  // Waits because the server counts frames independently of the sending test. The comparison is
  // "at least n", so further frames do no harm.
  static bool Frames(const EventServer& s, size_t n) {
    return edsock::WaitUntil([&] { return s.stats().frames >= n; });
  }
  // The port stays 0, which suits the calls here: they look a port up or need only the address.
  static sockaddr_in V4(const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
  }

  // Declared first and so destroyed last: the directory with the configuration and the stores
  // outlives the members below.
  edsock::TempRoot root_;
  std::vector<std::unique_ptr<EventServer>> servers_;
  std::vector<VekHandle*> handles_;
};

// ---- the portmapper ----

TEST_F(NetworkTest, ReceiverRegistersItsPortAndStopRemovesIt) {
  NeedRpcbind();
  // A free port for the receiver.
  uint16_t port;
  {
    // Starting a server finds a port that can be bound; the end of the block destroys it and frees
    // the port for the receiver.
    EventServer spare(qn::eventd::Options{});
    std::string error;
    ASSERT_TRUE(spare.start(&error)) << error;
    port = spare.port();
  }
  std::string conf =
      root_.Write("rcv.conf", {"BufferEvents=NO", "TransportList=s", "sType=SOCKET", "sChannels=r",
                               "rServerLocation=127.0.0.1", "rPort=" + std::to_string(port),
                               "rPortMapper=yes", "AllowedSenders=127.0.0.1"});
  // Opening a receive transport prints its ports to stdout; the capture keeps them out of the
  // test's output.
  testing::internal::CaptureStdout();
  VekHandle* h = vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_RECEIVE);
  ASSERT_NE(h, nullptr);
  handles_.push_back(h);
  TransportInfo* info = h->currentTransport->info;
  socket_openTransport(info);
  testing::internal::GetCapturedStdout();
  auto lo = V4("127.0.0.1");
  // vek_get_port answers in network byte order, hence the ntohs before comparing with a configured
  // port.
  EXPECT_EQ(ntohs(vek_get_port(reinterpret_cast<sockaddr*>(&lo))), port) << "registered as vek_server";
  EXPECT_EQ(socket_stop_receivers(info, 0), 0);
  EXPECT_EQ(vek_get_port(reinterpret_cast<sockaddr*>(&lo)), 0) << "the stop removed the registration";
  socket_closeTransport(info);
}

TEST_F(NetworkTest, PortmapperGivesTheServerPort) {
  NeedRpcbind();
  auto& s = Server();
  // pmap_set takes the port in host byte order, so it is passed without the conversion that
  // vek_get_port's result needs.
  ASSERT_TRUE(pmap_set(VEK_RPC_SERVER_PROGRAM, 1, IPPROTO_TCP, s.port()));
  auto lo = V4("127.0.0.1");
  EXPECT_EQ(ntohs(vek_get_port(reinterpret_cast<sockaddr*>(&lo))), s.port());
  EXPECT_EQ(vek_get_cts_port(reinterpret_cast<sockaddr*>(&lo)), 0)
      << "nothing registered for the CTS program";
  VekHandle* h = Handle({"ServerLocation=127.0.0.1"});
  ASSERT_NE(h, nullptr);
  EXPECT_GT(vek_put_event(h, "Cls;n=1"), 0);
  ASSERT_TRUE(Frames(s, 1));
  // The configuration names no port, so this value can only have come from the portmapper.
  EXPECT_EQ(ntohs(Local(h)->targets[0]->port), s.port());
  // rpcbind is shared by the tests of this process, so a registration left behind would be seen by
  // the next one.
  pmap_unset(VEK_RPC_SERVER_PROGRAM, 1);
}

TEST_F(NetworkTest, ConnectionlessAsksThePortmapperAgainWhenTheRememberedPortFails) {
  NeedRpcbind();
  auto& first = Server();
  ASSERT_TRUE(pmap_set(VEK_RPC_SERVER_PROGRAM, 1, IPPROTO_TCP, first.port()));
  VekHandle* h = Handle({"ServerLocation=127.0.0.1"});
  ASSERT_NE(h, nullptr);
  ASSERT_GT(vek_put_event(h, "Cls;n=1"), 0);
  ASSERT_TRUE(Frames(first, 1));
  first.stop();
  auto& second = Server();
  // The old mapping has to go first, because the portmapper refuses to set a program and version
  // that is already mapped to another port.
  pmap_unset(VEK_RPC_SERVER_PROGRAM, 1);
  ASSERT_TRUE(pmap_set(VEK_RPC_SERVER_PROGRAM, 1, IPPROTO_TCP, second.port()));
  // The target still remembers the first server's port, where nobody listens now. The event
  // arrives only if that failure leads to a new lookup.
  ASSERT_GT(vek_put_event(h, "Cls;n=2"), 0);
  ASSERT_TRUE(Frames(second, 1));
  EXPECT_EQ(ntohs(Local(h)->targets[0]->port), second.port());
  pmap_unset(VEK_RPC_SERVER_PROGRAM, 1);
}

TEST_F(NetworkTest, UnregisteredProgramGivesPortZeroAndTheNextTarget) {
  NeedRpcbind();
  auto& backup = Server();
  // Channel a has no port and must ask the portmapper, where nothing is registered; channel b
  // names its port and needs no lookup.
  VekHandle* h = Handle({"sChannels=a,b", "aServerLocation=127.0.0.1", "bServerLocation=127.0.0.1",
                         "bPort=" + std::to_string(backup.port())});
  ASSERT_NE(h, nullptr);
  ASSERT_GT(vek_put_event(h, "Cls;n=1"), 0);
  ASSERT_TRUE(Frames(backup, 1));
  EXPECT_EQ(Local(h)->targets[0]->port, 0);
}

// One way of choosing the RPC program, with the program and version the server is registered
// under. The title becomes part of the test's name, so it may hold only letters and digits.
struct RpcCase {
  const char* title;
  std::vector<std::string> keys;
  long program;
  long version;
};

void PrintTo(const RpcCase& c, std::ostream* os) {
  qn_test::printFields(os, "title", c.title, "keys", c.keys, "program", c.program, "version", c.version);
}

class RpcNames : public NetworkTest, public ::testing::WithParamInterface<RpcCase> {};

TEST_P(RpcNames, ChannelRpcSettingsChooseTheProgram) {
  NeedRpcbind();
  auto& s = Server();
  // Only the expected program is registered for this server, so the event arrives only if the
  // settings lead to it.
  ASSERT_TRUE(pmap_set(GetParam().program, GetParam().version, IPPROTO_TCP, s.port()));
  std::vector<std::string> lines{"sChannels=c", "cServerLocation=127.0.0.1"};
  // The keys are stored without a channel: "PortMapperName=evsrv" becomes "cPortMapperName=evsrv".
  for (const auto& k : GetParam().keys) lines.push_back("c" + k);
  VekHandle* h = Handle(lines);
  ASSERT_NE(h, nullptr);
  EXPECT_GT(vek_put_event(h, "Cls;n=1"), 0);
  EXPECT_TRUE(Frames(s, 1));
  pmap_unset(GetParam().program, GetParam().version);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RpcNames,
    ::testing::Values(
        RpcCase{"NameFromTheRpcDatabase", {"PortMapperName=evsrv"}, kTestProgram, 1},
        RpcCase{"NumberAndVersion",
                {"PortMapperNumber=" + std::to_string(kTestProgramByNumber), "PortMapperVersion=3"},
                kTestProgramByNumber,
                3},
        RpcCase{"UnknownNameFallsBackToTheNumber",
                {"PortMapperName=nosuchname", "PortMapperNumber=" + std::to_string(kTestProgramByNumber)},
                kTestProgramByNumber,
                1}),
    [](const auto& info) { return std::string(info.param.title); });

TEST_F(NetworkTest, CtsSubTargetLooksUpItsPortWithThePortmapper) {
  NeedRpcbind();
  qn::eventd::Options opt;
  opt.ctsProbe = true;
  auto& s = Server(opt);
  ASSERT_TRUE(pmap_set(VEK_RPC_CTS_PROGRAM, 1, IPPROTO_TCP, s.ctsPort()));
  // The data port is given and only the CTS port is 0, so the CTS program is the only one that has
  // to be registered.
  VekHandle* h =
      Handle({"ServerLocation=127.0.0.1", "ServerPort=" + std::to_string(s.port()), "ServerPortCTS=0"});
  ASSERT_NE(h, nullptr);
  ASSERT_NE(Local(h)->targets[0]->cts_target, nullptr);
  ASSERT_GT(vek_put_event(h, "Cls;n=1"), 0);
  ASSERT_TRUE(Frames(s, 1));
  EXPECT_TRUE(edsock::WaitUntil([&] { return s.stats().ctsProbes == 1; }));
  pmap_unset(VEK_RPC_CTS_PROGRAM, 1);
}

// ---- ICMP echo ----

TEST_F(NetworkTest, PingAnswersOnBothFamilies) {
  auto v4 = V4("127.0.0.1");
  uint16_t before = ed_ping_last_sequence();
  EXPECT_GT(ed_ping(reinterpret_cast<sockaddr*>(&v4), sizeof v4, 2), 0);
  // The cast makes the sum wrap as the 16-bit counter does: after 65535 the next number is 0,
  // while the plain int sum would be 65536 and never match.
  EXPECT_EQ(ed_ping_last_sequence(), static_cast<uint16_t>(before + 1));
  // The ICMPv6 reply comes without an IPv6 header in front.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  EXPECT_GT(ed_ping(reinterpret_cast<sockaddr*>(&v6), sizeof v6, 2), 0);
  // No route: the request cannot even be sent.
  auto far = V4("10.1.2.3");
  EXPECT_EQ(ed_ping(reinterpret_cast<sockaddr*>(&far), sizeof far, 1), -1);
}

TEST_F(NetworkTest, TargetThatDoesNotAnswerThePingIsNotConnected) {
  auto& s = Server();
  VekHandle* h = Handle({"PingTimeout=1", "sChannels=far,near", "farServerLocation=10.1.2.3",
                         "farPort=" + std::to_string(s.port()), "nearServerLocation=127.0.0.1",
                         "nearPort=" + std::to_string(s.port())});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->pingCalls, 3);
  ASSERT_GT(vek_put_event(h, "Cls;n=1"), 0);
  ASSERT_TRUE(Frames(s, 1));
  EXPECT_EQ(s.stats().connections, 1u);
}

// ---- host names of our own ----

TEST_F(NetworkTest, IpcheckListsTenAddressesThenDots) {
  std::vector<std::string> hosts;
  for (int i = 2; i <= 13; ++i) hosts.push_back("127.0.0." + std::to_string(i) + " many");
  PrivateNetwork::Get().SetHosts(hosts);
  auto a = V4("10.9.9.9");
  char text[IPC_OQA_IPCHECK_TEXT_SIZE];
  EXPECT_EQ(oqa_ipcheck("many", reinterpret_cast<sockaddr*>(&a), text), OQA_IPCHECK_NO_MATCH);
  std::string want;
  for (int i = 2; i <= 11; ++i) want += (i > 2 ? "," : "") + std::string("127.0.0.") + std::to_string(i);
  EXPECT_EQ(std::string(text), want + "...");
  auto loop = V4("127.0.0.1");
  EXPECT_EQ(oqa_ipcheck("many", reinterpret_cast<sockaddr*>(&loop), text), OQA_IPCHECK_OK);
}

TEST_F(NetworkTest, ConnectByNameFallsBackToIpv4WhenTheIpv6ServerIsDown) {
  PrivateNetwork::Get().SetHosts({"::1 dual", "127.0.0.1 dual"});
  auto& s = Server();  // listens on 127.0.0.1 only
  ipc_oqa_addrinfo* list = nullptr;
  int flag = 0, num = 0;
  ASSERT_EQ(ipc_oqa_query_getaddrinfo("dual", s.port(), AF_UNSPEC, SOCK_STREAM, 0, &list,
                                      IPC_OQA_SORT_IPV6_FIRST, &flag, &num),
            0);
  // Makes sure the name really offers both families; with IPv4 alone the connection below would
  // succeed without any fallback.
  ASSERT_EQ(ipc_oqa_number_of_protocol(list, IPC_OQA_COUNT_FAMILIES), 2);
  ipc_oqa_freeaddrinfo(list);
  ipc_oqa_comarea* area = nullptr;
  ASSERT_EQ(ipc_oqa_connect("dual", s.port(), AF_UNSPEC, 0, nullptr, 0, 0, &area, &flag, &num), 0);
  EXPECT_EQ(area->family[0], AF_INET);
  ::close(area->sockfd[0]);
  ipc_oqa_free_comarea(&area);
}

TEST_F(NetworkTest, BindWithFirstOnlyBindsOneOfTwoAddresses) {
  PrivateNetwork::Get().SetHosts({"127.0.0.2 two", "127.0.0.3 two"});
  // The first pass has no option and expects two sockets, the second expects one.
  for (int options : {0, static_cast<int>(IPC_OQA_BIND_FIRST_ONLY)}) {
    ipc_oqa_comarea* area = nullptr;
    int flag = 0, num = 0;
    ASSERT_EQ(ipc_oqa_bind("two", 0, AF_INET, SOCK_STREAM, AI_PASSIVE, options, &area, &flag, &num), 0);
    int bound = 0;
    // Unused slots hold a negative descriptor, so the whole array is scanned and only open sockets
    // are counted and closed.
    for (int i = 0; i < IPC_OQA_MAX_SOCKETS; ++i)
      if (area->sockfd[i] >= 0) {
        ++bound;
        ::close(area->sockfd[i]);
      }
    EXPECT_EQ(bound, options ? 1 : 2);
    ipc_oqa_free_comarea(&area);
  }
}

TEST_F(NetworkTest, ChangedAddressOfAHostNameIsResolvedAgainAfterAFailedConnection) {
  PrivateNetwork::Get().SetHosts({"127.0.0.2 evhost"});
  qn::eventd::Options opt;
  opt.host = "127.0.0.3";
  auto& s = Server(opt);
  VekHandle* h = Handle({"ServerLocation=evhost", "ServerPort=" + std::to_string(s.port())});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vek_put_event(h, "Cls;n=1"), -1);
  // Only the hosts file changes; the handle stays the same. The second event can succeed only if
  // the handle resolves the name again.
  PrivateNetwork::Get().SetHosts({"127.0.0.3 evhost"});
  ASSERT_GT(vek_put_event(h, "Cls;n=2"), 0);
  ASSERT_TRUE(Frames(s, 1));
  char ip[64];
  const Target_t* t = Local(h)->targets[0];
  ASSERT_EQ(ipc_oqa_sock_ntop_host(t->addrs->ai_addr, t->addrs->ai_addrlen, ip, sizeof ip), 0);
  EXPECT_STREQ(ip, "127.0.0.3");
}

}  // namespace
