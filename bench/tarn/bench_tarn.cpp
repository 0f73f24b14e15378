// Round trips through Tarn (client -> moxad's server -> resource manager ->
// back) beside a bare Unix-socket round trip, and the fan-out of one
// attribute change to many registrations.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMRmcp.h"
#include "tarn/DomainCertificates.h"
#include "tarn/QUIV.h"
#include "tarn/ResourceManagerLink.h"
#include "tarn/TarnServer.h"

namespace {

using namespace moxa_rmf2v;

// A Node runs a server, a resource manager with one resource and a client session inside this
// process, so a query passes through all of them and returns to the benchmark thread. The remote
// case joins two such Nodes with the settings a Domain prepares, and sends node 1's client after
// node 2's resource. For the fan-out, Rcp::set publishes a new state, the events reach Counter
// through callbacks, and the benchmark thread waits until the count shows that all registrations
// were served. The bare socket pair gives the figure to compare the queries with.
constexpr char kClass[] = "Quor.BenchThing";
const moxa_rmf::RMPersAttrDefs kAttrs[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x06}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x06}},
};
// OpState is row 0 of this table, which is the id that the zeroed attribute values in Rcp carry.
const moxa_rmf::RMDynAttrDefs kDyn[] = {{"OpState", QN_UINT32, nullptr, TARN_STATE, 1, {0x06}}};
const std::uint8_t kInvalid[] = {0x01};
const moxa_rmf::RMClassDef kDef = {kClass,  0x3d, kInvalid, nullptr, nullptr, nullptr, 0,       kAttrs, 2,
                                   nullptr, 0,    kDyn,     1,       nullptr, 0,       nullptr, 0};

// Gives out its state in two ways: on request through reportDynAttributeValues, and unasked
// through set, which notifies of the change. The state is atomic because the two may run on
// different threads.
class Rcp : public RMRcp {
 public:
  Rcp(const qn_resource_handle* h, RMRccp* c) : RMRcp(h, c) {}
  void reportDynAttributeValues(const rm_attribute_id_t*, std::uint32_t,
                                RMAttributeValueResponse* r) override {
    rm_attribute_value v{};
    v.rm_data_type = QN_UINT32;
    v.rm_value.u32 = state.load();
    if (r != nullptr) r->addAttributeValues(&v, 1);
  }
  void set(std::uint32_t s) {
    // Stored before the notification, so that a report requested because of it already finds the
    // new value.
    state.store(s);
    rm_attribute_value v{};
    v.rm_data_type = QN_UINT32;
    v.rm_value.u32 = s;
    notifyDynamicResourceAttrsModified(&v, 1);
  }
  std::atomic<std::uint32_t> state{2};
};
class Rccp : public RMRccp {
 public:
  explicit Rccp(RMRmcp* r) : RMRccp(&kDef, r, 0) {}
  RMRcp* createRCP(const qn_resource_handle* h, const rm_attribute_value*, std::uint32_t) override {
    return new Rcp(h, this);
  }
};
class Rmcp : public RMRmcp {
 public:
  Rmcp() : RMRmcp("Quor.BenchRMd", 1, nullptr, 0, 0) {}
  // Cleans up while the object is still an Rmcp; once the base destructor runs, virtual calls no
  // longer reach this class.
  ~Rmcp() override { cleanup(); }
};

// A loopback port free a moment ago; the benchmark ends, naming the call,
// when none can be had (a port 0 or a stray one would measure nothing).
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing leaves the port at 0, which asks the kernel to choose a free one at bind; getsockname
  // then writes the chosen port back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The chain stops at the first call that fails, so errno still belongs to that call when perror
  // prints it.
  const char* failed = fd < 0                                                          ? "socket"
                       : ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0    ? "bind"
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ? "getsockname"
                                                                                       : nullptr;
  if (failed != nullptr) {
    std::perror(failed);
    std::exit(2);
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Two nodes' peer-link settings with certificates of one authority, under
// `base` (node n's files in base/n<n>).
struct Domain {
  explicit Domain(const std::string& base) {
    tarn::PemCredentials ca;
    std::string error;
    tarn::makeDomainAuthority("Bench", 1, &ca, &error);
    // Both ports are needed before the loop starts, because each node's settings also name the
    // port of the other.
    const std::uint16_t ports[2] = {freePort(), freePort()};
    for (int i = 0; i < 2; ++i) {
      const std::string dir = base + "/n" + std::to_string(i + 1);
      tarn::PemCredentials node;
      tarn::issueNodeCertificate(ca, "Bench", "n" + std::to_string(i + 1), 1, &node, &error);
      tarn::writeCredentialFile(dir + "/ca.pem", ca.certificatePem, 0644, &error);
      tarn::writeCredentialFile(dir + "/node.pem", node.certificatePem, 0644, &error);
      // The private key is readable by its owner only, unlike the certificates.
      tarn::writeCredentialFile(dir + "/node.key", node.privateKeyPem, 0600, &error);
      tarn::TarnServerConfig& c = configs[i];
      c.clusterName = "Bench";
      c.nodes = {tarn::TarnNode{1, 0x11, "n1"}, tarn::TarnNode{2, 0x12, "n2"}};
      c.local = c.nodes[i];
      c.usePeerLink = true;
      c.peerLink.localNodeNumber = static_cast<std::uint32_t>(i + 1);
      c.peerLink.localNodeName = "n" + std::to_string(i + 1);
      c.peerLink.listenAddress = "127.0.0.1";
      c.peerLink.listenPort = ports[i];
      c.peerLink.caFile = dir + "/ca.pem";
      c.peerLink.certFile = dir + "/node.pem";
      c.peerLink.keyFile = dir + "/node.key";
      // Turns one index into the other: for i = 0 it is 1, so node 1 gets node 2 with ports[1] as
      // its peer.
      const int other = 1 - i;
      c.peerLink.peers = {tarn::PeerAddress{static_cast<std::uint32_t>(other + 1),
                                            "n" + std::to_string(other + 1), "127.0.0.1", ports[other]}};
    }
  }
  tarn::TarnServerConfig configs[2];
};

// A node: server, manager with one resource, client session with its
// dispatch thread.
struct Node {
  // With no folder given, the Node makes its own and removes it at the end; a folder passed in
  // `at` stays the caller's to remove. The server is started before the manager is linked and the
  // session opened, as both talk to it.
  explicit Node(const tarn::TarnServerConfig* given = nullptr, const std::string& at = "") {
    if (at.empty()) {
      char tmpl[] = "/tmp/bench_tarn_XXXXXX";
      root = ::mkdtemp(tmpl);
      owned = true;
    } else {
      root = at;
    }
    ::setenv("QN_ROOT", root.c_str(), 1);
    tarn::TarnServerConfig config;
    config.local = tarn::TarnNode{1, 0x11, "node1"};
    // Given settings replace the default as a whole, the local node included, so the identity
    // below must be filled from config after this line.
    if (given != nullptr) config = *given;
    RMNodeIdentity id;
    id.clusterName = config.clusterName;
    id.nodeName = config.local.nodeName;
    id.nodeNumber = config.local.nodeNumber;
    id.nodeId = config.local.nodeId;
    RMSetNodeIdentity(id);
    server = std::make_unique<tarn::TarnServer>(config);
    std::string error;
    server->start(&error);
    rmcp = std::make_unique<Rmcp>();
    rccp = new Rccp(rmcp.get());
    rmcp->start(nullptr);
    link = tarn::ResourceManagerLink::connect(rmcp.get(), {kClass}, &error);
    session = std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0,
                                              TN_SESSION_OPTS_SR_SCOPE);
    // The thread stays in dispatchAndStay until the session ends. The exception is caught inside
    // it because one leaving a thread's function would end the whole process.
    dispatcher = std::thread([this] {
      try {
        session->dispatchAndStay();
      } catch (const QUIVNoSessionV1&) {
      }
    });
    tn_attribute_t a{};
    a.tn_at_name = const_cast<char*>("Name");
    a.tn_at_dtype = QN_CHAR_PTR;
    a.tn_at_value.str = const_cast<char*>("b");
    QUIVDefineResourceRequestV1 req(kClass, &a, 1);
    QUIVDefineResourceResponseV1 resp;
    session->submitRequest(&req, &resp);
    // The request defined one resource, so its answer is entry 0. The handle is kept in the Node
    // because resp ends with the constructor.
    handle = resp.getResponse(0)->tn_rsrc_hndl;
  }
  // Closing the session lets the dispatcher leave its loop, and only after the join may the
  // session be destroyed, since the thread uses it. The link goes before the manager it was
  // connected with, then the server, and the folder once nothing runs on it.
  ~Node() {
    session->close();
    dispatcher.join();
    session.reset();
    link.reset();
    rmcp.reset();
    server.reset();
    if (owned) std::filesystem::remove_all(root);
  }
  std::string root;
  bool owned = false;
  std::unique_ptr<tarn::TarnServer> server;
  std::unique_ptr<Rmcp> rmcp;
  Rccp* rccp = nullptr;
  std::unique_ptr<tarn::ResourceManagerLink> link;
  std::unique_ptr<QUIVSessionV1> session;
  std::thread dispatcher;
  qn_resource_handle handle{};
};

void BM_BareUnixSocketRoundTrip(benchmark::State& state) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::thread echo([&] {
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(sv[1], buf, sizeof buf);
      if (n <= 0) return;
      if (::write(sv[1], buf, static_cast<std::size_t>(n)) != n) return;
    }
  });
  char msg[96] = {};
  char back[96];
  for (auto _ : state) {
    if (::write(sv[0], msg, sizeof msg) != sizeof msg) break;
    std::size_t got = 0;
    // A stream socket may return the 96 bytes in several pieces, so the trip counts as done only
    // when all of them are back.
    while (got < sizeof back) {
      const ssize_t n = ::read(sv[0], back + got, sizeof back - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(sv[0]);
  // Closing sv[0] gives the echo thread its end of input, so the join returns; sv[1] stays open
  // until then because the thread reads from it.
  echo.join();
  ::close(sv[1]);
}
BENCHMARK(BM_BareUnixSocketRoundTrip)->UseRealTime();

void BM_LocalQueryRoundTrip(benchmark::State& state) {
  Node node;
  const char* names[] = {"Name"};
  for (auto _ : state) {
    // Request and response are built anew for each query, so their cost is part of the round trip.
    QUIVQueryPersistentRsrcAttrsRequestV1 q(node.handle, names, 1);
    QUIVQueryResourceResponseV1 r;
    node.session->submitRequest(&q, &r);
    if (r.getErrorNumber() != 0) state.SkipWithError("query failed");
  }
}
BENCHMARK(BM_LocalQueryRoundTrip)->UseRealTime();

// A client on node 1 asks about a resource of node 2: client, moxad 1, TLS
// link, moxad 2, manager and back.
void BM_RemoteQueryRoundTrip(benchmark::State& state) {
  char tmpl[] = "/tmp/bench_tarn_domain_XXXXXX";
  const std::string base = ::mkdtemp(tmpl);
  {
    // The inner block ends both nodes before their common folder is removed.
    Domain d(base);
    // QN_ROOT is one setting for the whole process and each Node overwrites it. With node 1 built
    // last, it names node 1's folder during the queries.
    Node n2(&d.configs[1], base + "/n2");
    Node n1(&d.configs[0], base + "/n1");
    const char* names[] = {"Name"};
    for (auto _ : state) {
      // The handle is node 2's but the session is node 1's, which is what sends the query over the
      // peer link.
      QUIVQueryPersistentRsrcAttrsRequestV1 q(n2.handle, names, 1);
      QUIVQueryResourceResponseV1 r;
      n1.session->submitRequest(&q, &r);
      if (r.getErrorNumber() != 0) {
        state.SkipWithError(r.getErrorMessage());
        break;
      }
    }
  }
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_RemoteQueryRoundTrip)->UseRealTime();

class Counter : public QUIVEventCallbackV1 {
 public:
  void handleCallback(QUIVResponseBaseV1*) override {
    // The count changes under the mutex the waiting thread holds while it checks, so a wake-up
    // cannot slip between its check and its sleep.
    std::lock_guard<std::mutex> g(m);
    ++n;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  long n = 0;
};

// One change, delivered to `range(0)` registrations by handle.
void BM_FanOutOneChange(benchmark::State& state) {
  Node node;
  Counter counter;
  const int regs = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<QUIVEventRegHandleRequestV1>> requests;
  for (int i = 0; i < regs; ++i) {
    requests.push_back(std::make_unique<QUIVEventRegHandleRequestV1>(
        TN_REG_OPTS_NONE, node.handle, nullptr, 0, "OpState!=OpState@P", nullptr, &counter));
    QUIVRegistrationResponseV1 r;
    node.session->submitRequest(requests.back().get(), &r);
  }
  // The cast holds because Rccp::createRCP makes nothing but Rcp objects.
  auto* rcp = static_cast<Rcp*>(node.rccp->findRcpByHandle(&node.handle));
  std::uint32_t v = 10;
  for (auto _ : state) {
    long target;
    {
      std::lock_guard<std::mutex> g(counter.m);
      // Read before the change is made: events that came in first would otherwise be counted into
      // the target, and the wait would not end. With 3000 events so far and 1000 registrations,
      // the target is 4000.
      target = counter.n + regs;
    }
    // Raised before use, so the first state is 11 and each change differs from the one before, as
    // the registered expression compares states.
    rcp->set(++v);
    std::unique_lock<std::mutex> g(counter.m);
    // The condition is checked before sleeping, so events that all arrived before this line do not
    // leave the thread waiting.
    counter.cv.wait(g, [&] { return counter.n >= target; });
  }
}
BENCHMARK(BM_FanOutOneChange)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
