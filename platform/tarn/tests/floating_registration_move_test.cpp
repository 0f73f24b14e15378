// Three nodes in one process (a Tarn server and a manager each, peer links
// with certificates of one authority) and one floating resource made by
// node 2, as an aggregate is: only the manager whose node leads the
// class's group publishes it, and after a heal that is often another node
// than the one that made it. A client on node 1 registers on it; whatever
// node gives it up or goes, the registration goes on where it is published
// now: the client hears its current state from there at once, then its
// changes there, and never that it was undefined.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMRmcp.h"
#include "moxa_rmf/ResourceManagerLink.h"
#include "qn_test/free_port.h"
#include "tarn/DomainCertificates.h"
#include "tarn/QUIV.h"
#include "tarn/TarnServer.h"

namespace floating_move {

using namespace moxa_rmf2v;
using namespace std::chrono_literals;

constexpr char kClass[] = "Quor.MoveThing";
const moxa_rmf::RMPersAttrDefs kAttrs[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x06}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x06}},
};
const std::uint8_t kInvalid[] = {0x01};
const moxa_rmf::RMClassDef kDef = {kClass,  0x3e, kInvalid, nullptr, nullptr, nullptr, 0,       kAttrs, 2,
                                   nullptr, 0,    nullptr,  0,       nullptr, 0,       nullptr, 0};

class Rccp : public RMRccp {
 public:
  explicit Rccp(RMRmcp* r) : RMRccp(&kDef, r, 0) {}
  RMRcp* createRCP(const qn_resource_handle* h, const rm_attribute_value*, std::uint32_t) override {
    return new RMRcp(h, this);
  }
};
class Rmcp : public RMRmcp {
 public:
  Rmcp() : RMRmcp("Quor.MoveRMd", 1, nullptr, 0, 0) {}
  ~Rmcp() override { cleanup(); }
};

// What the client heard: per event its flags, its error and the name.
class Heard : public QUIVEventCallbackV1 {
 public:
  struct Event {
    std::uint32_t flags = 0;
    std::uint32_t errnum = 0;
    std::string name;
  };
  void handleCallback(QUIVResponseBaseV1* r) override {
    const tn_event_2_t* e = static_cast<QUIVEventResponseV1*>(r)->getEvent();
    Event ev;
    ev.flags = e->tn_event_flags;
    ev.errnum = e->tn_error.tn_errnum;
    for (std::uint32_t i = 0; i < e->tn_attr_count; ++i) {
      if (std::strcmp(e->tn_attrs[i].tn_at_name, "Name") == 0 && e->tn_attrs[i].tn_at_value.str != nullptr)
        ev.name = e->tn_attrs[i].tn_at_value.str;
    }
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(ev);
    cv_.notify_all();
  }
  // Waits (bounded) for an event after the first `from` that `match` takes.
  bool waitFor(std::size_t from, const std::function<bool(const Event&)>& match,
               std::chrono::milliseconds bound = 30s) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, bound, [&] {
      for (std::size_t i = from; i < events_.size(); ++i)
        if (match(events_[i])) return true;
      return false;
    });
  }
  std::size_t count(const std::function<bool(const Event&)>& match) {
    std::lock_guard<std::mutex> g(m_);
    std::size_t n = 0;
    for (const Event& e : events_) n += match(e) ? 1 : 0;
    return n;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> g(m_);
    return events_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

bool undefined(const Heard::Event& e) { return (e.flags & TN_EVENT_UNASSIGN_UNDEF) != 0; }

struct Node {
  std::string root;
  tarn::TarnServerConfig config;
  std::unique_ptr<tarn::TarnServer> server;
  std::unique_ptr<Rmcp> rmcp;
  Rccp* rccp = nullptr;  // owned by the manager
  std::unique_ptr<tarn::ResourceManagerLink> link;
};

constexpr int kNodes = 3;
const std::vector<tarn::TarnNode> kDomain{{1, 0x11, "n1"}, {2, 0x12, "n2"}, {3, 0x13, "n3"}};

class FloatingMove : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_tarn_move_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    tarn::PemCredentials ca;
    std::string error;
    ASSERT_TRUE(tarn::makeDomainAuthority("Move", 1, &ca, &error)) << error;
    std::uint16_t ports[kNodes];
    for (std::uint16_t& p : ports) p = qn_test::freePort();
    for (int i = 0; i < kNodes; ++i) {
      Node& n = nodes_[i];
      n.root = base_ + "/n" + std::to_string(i + 1);
      std::filesystem::create_directories(n.root);
      tarn::PemCredentials cert;
      ASSERT_TRUE(tarn::issueNodeCertificate(ca, "Move", kDomain[i].nodeName, 1, &cert, &error)) << error;
      ASSERT_TRUE(tarn::writeCredentialFile(n.root + "/ca.pem", ca.certificatePem, 0644, &error) &&
                  tarn::writeCredentialFile(n.root + "/node.pem", cert.certificatePem, 0644, &error) &&
                  tarn::writeCredentialFile(n.root + "/node.key", cert.privateKeyPem, 0600, &error))
          << error;
      tarn::TarnServerConfig& c = n.config;
      c.clusterName = "Move";
      c.nodes = kDomain;
      c.local = kDomain[i];
      c.usePeerLink = true;
      c.peerLink.localNodeNumber = kDomain[i].nodeNumber;
      c.peerLink.localNodeName = kDomain[i].nodeName;
      c.peerLink.listenAddress = "127.0.0.1";
      c.peerLink.listenPort = ports[i];
      c.peerLink.caFile = n.root + "/ca.pem";
      c.peerLink.certFile = n.root + "/node.pem";
      c.peerLink.keyFile = n.root + "/node.key";
      for (int other = 0; other < kNodes; ++other)
        if (other != i)
          c.peerLink.peers.push_back(tarn::PeerAddress{kDomain[other].nodeNumber, kDomain[other].nodeName,
                                                       "127.0.0.1", ports[other]});
    }
    for (int i = 0; i < kNodes; ++i) ASSERT_NO_FATAL_FAILURE(start(i));
    ASSERT_NO_FATAL_FAILURE(linked());
    ASSERT_EQ(cu_mk_resource_handle_1(0x3e, 0x12, 0, 7, 1, &handle_), 0);  // floating, made by node 2
    ::setenv("QN_ROOT", nodes_[0].root.c_str(), 1);
    session_ = std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0,
                                               TN_SESSION_OPTS_SR_SCOPE);
    dispatcher_ = std::thread([this] {
      try {
        session_->dispatchAndStay();
      } catch (const QUIVNoSessionV1&) {
      }
    });
  }
  void TearDown() override {
    if (session_) session_->close();
    if (dispatcher_.joinable()) dispatcher_.join();
    session_.reset();
    for (int i = 0; i < kNodes; ++i) stop(i);
    ::unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // Node i's moxad and manager; the manager publishes nothing yet.
  void start(int i) {
    Node& n = nodes_[i];
    ::setenv("QN_ROOT", n.root.c_str(), 1);
    RMNodeIdentity id;
    id.clusterName = n.config.clusterName;
    id.nodeName = n.config.local.nodeName;
    id.nodeNumber = n.config.local.nodeNumber;
    id.nodeId = n.config.local.nodeId;
    id.nodes = {{1, 0x11, "n1"}, {2, 0x12, "n2"}, {3, 0x13, "n3"}};
    RMSetNodeIdentity(id);
    std::string error;
    n.server = std::make_unique<tarn::TarnServer>(n.config);
    ASSERT_TRUE(n.server->start(&error)) << error;
    n.rmcp = std::make_unique<Rmcp>();
    n.rccp = new Rccp(n.rmcp.get());
    ASSERT_EQ(n.rmcp->start(nullptr), 0);
    n.link = tarn::ResourceManagerLink::connect(n.rmcp.get(), {kClass}, &error);
    ASSERT_TRUE(n.link) << error;
  }
  // Node i's moxad stops with its manager: its registrations end.
  void stop(int i) {
    Node& n = nodes_[i];
    n.link.reset();
    n.rmcp.reset();
    n.server.reset();
  }
  void linked() {
    for (int i = 0; i < kNodes; ++i) {
      for (std::uint32_t other = 1; other <= kNodes; ++other) {
        if (other == static_cast<std::uint32_t>(i + 1)) continue;
        ASSERT_TRUE(nodes_[i].server->waitForPeer(other, true, 30s))
            << nodes_[i].root << ": the link to node " << other << " never came up";
      }
    }
  }
  // Node i's manager leads the group: it publishes the resource, named `name`.
  void publish(int i, const std::string& name) {
    Node& n = nodes_[i];
    n.rccp->addRcp(n.rccp->createRCP(&handle_, nullptr, 0));
    if (auto sink = n.rmcp->useEventSink()) sink->resourceDefined(kClass, handle_);
    ASSERT_TRUE(n.server->waitForResource(handle_, 30s)) << n.root;
    rename(i, name);
  }
  // Node i's manager no longer leads the group: it withdraws the resource.
  void withdraw(int i) {
    if (auto sink = nodes_[i].rmcp->useEventSink()) sink->resourceUndefined(kClass, handle_);
  }
  void rename(int i, const std::string& name) {
    rm_attribute_value v{};
    v.rm_attribute_id = 1;  // Name
    v.rm_data_type = QN_CHAR_PTR;
    v.rm_value.str = const_cast<char*>(name.c_str());
    if (auto sink = nodes_[i].rmcp->useEventSink()) sink->attributesChanged(kClass, &handle_, true, &v, 1);
  }
  std::uint32_t registerHandle(Heard* heard) {
    const char* names[] = {"Name"};
    QUIVEventRegHandleRequestV1 req(TN_REG_OPTS_IMMED_EVAL, handle_, names, 1, "Name!=Name@P", nullptr,
                                    heard);
    QUIVRegistrationResponseV1 resp;
    session_->submitRequest(&req, &resp);
    const tn_registration_resp_t* r = resp.getResponse(0);
    return r != nullptr ? r->tn_error.tn_errnum : 0xffffffffu;
  }
  // Node i's changes reach the client: the registration is held there.
  void changesHeard(Heard& heard, int i, const std::string& tag) {
    for (const std::string& name : {tag + "-a", tag + "-b"}) {
      const std::size_t from = heard.size();
      rename(i, name);
      ASSERT_TRUE(heard.waitFor(from, [&](const Heard::Event& e) { return e.name == name && e.errnum == 0; }))
          << "node " << i + 1 << "'s change " << name << " never reached the client";
    }
  }

  std::string base_;
  Node nodes_[kNodes];
  qn_resource_handle handle_{};
  std::unique_ptr<QUIVSessionV1> session_;
  std::thread dispatcher_;
};

// How the resource leaves the node that held the registration, and which
// node publishes it next (0-based).
struct MoveCase {
  const char* name;
  int next;
  bool publishedBeforeWithdrawn;  // else the new leader publishes after the old one withdrew
  bool makerGoesAndComesBack;     // node 2's moxad stops (a cut) and starts again without it
};
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class FloatingMoveCases : public FloatingMove, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(FloatingMoveCases, TheRegistrationGoesOnWhereTheResourceIsPublished) {
  const MoveCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(publish(1, "at-n2"));
  Heard heard;
  ASSERT_EQ(registerHandle(&heard), 0u);
  ASSERT_TRUE(heard.waitFor(0, [](const Heard::Event& e) { return e.name == "at-n2"; }))
      << "the client never heard the resource where it was registered";
  ASSERT_NO_FATAL_FAILURE(changesHeard(heard, 1, "n2"));

  const std::size_t before = heard.size();
  const std::string nextName = "at-n" + std::to_string(c.next + 1);
  if (c.makerGoesAndComesBack) {
    ASSERT_NO_FATAL_FAILURE(publish(c.next, nextName));
    stop(1);
    ASSERT_TRUE(nodes_[0].server->waitForPeer(2, false, 30s));
  } else if (c.publishedBeforeWithdrawn) {
    ASSERT_NO_FATAL_FAILURE(publish(c.next, nextName));
    withdraw(1);
  } else {
    withdraw(1);
    ASSERT_NO_FATAL_FAILURE(publish(c.next, nextName));
  }
  // Its state where it is published now, at once (it may have changed
  // while the registration was elsewhere).
  ASSERT_TRUE(heard.waitFor(before, [&](const Heard::Event& e) {
    return e.name == nextName && (e.flags & TN_EVENT_IMMED_EVAL) != 0;
  })) << "the client never heard the resource where it is published now";
  ASSERT_NO_FATAL_FAILURE(changesHeard(heard, c.next, "moved"));
  if (c.makerGoesAndComesBack) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    ASSERT_NO_FATAL_FAILURE(linked());
    ASSERT_NO_FATAL_FAILURE(changesHeard(heard, c.next, "healed"));
  }
  EXPECT_EQ(heard.count(undefined), 0u)
      << "the client heard the resource undefined while a node publishes it";
}

INSTANTIATE_TEST_SUITE_P(Cases, FloatingMoveCases,
                         ::testing::Values(MoveCase{"ToAnotherNode", 2, true, false},
                                           MoveCase{"ToAnotherNodeThatPublishesLater", 2, false, false},
                                           MoveCase{"ToTheClientsNode", 0, true, false},
                                           MoveCase{"MakerCutOffAndBackWithoutIt", 2, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Published nowhere once its manager withdrew it: the client hears it
// undefined, after the bound within which a new leader would have
// published it.
TEST_F(FloatingMove, AResourceNoNodePublishesAnyMoreIsUndefinedForItsClient) {
  ASSERT_NO_FATAL_FAILURE(publish(1, "at-n2"));
  Heard heard;
  ASSERT_EQ(registerHandle(&heard), 0u);
  ASSERT_TRUE(heard.waitFor(0, [](const Heard::Event& e) { return e.name == "at-n2"; }));
  withdraw(1);
  EXPECT_TRUE(heard.waitFor(0, undefined, 60s)) << "the client never heard the resource undefined";
}

}  // namespace floating_move
