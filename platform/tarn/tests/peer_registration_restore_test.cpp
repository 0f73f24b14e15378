// Two nodes in one process (a Tarn server and a manager each, peer links
// with certificates of one authority), a client on node 1 and a selection
// registration that covers both nodes' resources. Node 2's moxad stops and
// starts again (its registrations are gone with it): the registration's
// part there is sent again with immediate evaluation, so the client hears
// at once what node 2 holds, and it is there once: every change of node 2
// reaches the client once, however often the link went and came back.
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

namespace registration_restore {

using namespace moxa_rmf2v;
using namespace std::chrono_literals;

constexpr char kClass[] = "Quor.RestoreThing";
const moxa_rmf::RMPersAttrDefs kAttrs[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x06}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x06}},
};
const std::uint8_t kInvalid[] = {0x01};
const moxa_rmf::RMClassDef kDef = {kClass,  0x3d, kInvalid, nullptr, nullptr, nullptr, 0,       kAttrs, 2,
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
  Rmcp() : RMRmcp("Quor.RestoreRMd", 1, nullptr, 0, 0) {}
  ~Rmcp() override { cleanup(); }
};

// What the client heard: per event its flags, its error and the node id
// the resource's handle names (0: no resource).
class Heard : public QUIVEventCallbackV1 {
 public:
  struct Event {
    std::uint32_t flags = 0;
    std::uint32_t errnum = 0;
    std::uint64_t nodeId = 0;
    std::string name;
  };
  void handleCallback(QUIVResponseBaseV1* r) override {
    const tn_event_2_t* e = static_cast<QUIVEventResponseV1*>(r)->getEvent();
    Event ev;
    ev.flags = e->tn_event_flags;
    ev.errnum = e->tn_error.tn_errnum;
    ev.nodeId = e->tn_error.tn_errnum != 0 ? 0 : cu_get_resource_node_id_1(&e->tn_rsrc_hndl);
    for (std::uint32_t i = 0; i < e->tn_attr_count; ++i) {
      if (std::strcmp(e->tn_attrs[i].tn_at_name, "Name") == 0 && e->tn_attrs[i].tn_at_value.str != nullptr)
        ev.name = e->tn_attrs[i].tn_at_value.str;
    }
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(ev);
    cv_.notify_all();
  }
  // Waits (bounded) for an event after the first `from` that `match` takes.
  bool waitFor(std::size_t from, const std::function<bool(const Event&)>& match) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, 30s, [&] {
      for (std::size_t i = from; i < events_.size(); ++i)
        if (match(events_[i])) return true;
      return false;
    });
  }
  std::size_t count(std::size_t from, const std::function<bool(const Event&)>& match) {
    std::lock_guard<std::mutex> g(m_);
    std::size_t n = 0;
    for (std::size_t i = from; i < events_.size(); ++i) n += match(events_[i]) ? 1 : 0;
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

struct Node {
  std::string root;
  tarn::TarnServerConfig config;
  std::unique_ptr<tarn::TarnServer> server;
  std::unique_ptr<Rmcp> rmcp;
  Rccp* rccp = nullptr;  // owned by the manager
  std::unique_ptr<tarn::ResourceManagerLink> link;
};

constexpr int kNodes = 2;
const std::vector<tarn::TarnNode> kDomain{{1, 0x11, "n1"}, {2, 0x12, "n2"}};

class RegistrationRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_tarn_restore_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    tarn::PemCredentials ca;
    std::string error;
    ASSERT_TRUE(tarn::makeDomainAuthority("Restore", 1, &ca, &error)) << error;
    const std::uint16_t ports[kNodes] = {qn_test::freePort(), qn_test::freePort()};
    for (int i = 0; i < kNodes; ++i) {
      Node& n = nodes_[i];
      n.root = base_ + "/n" + std::to_string(i + 1);
      std::filesystem::create_directories(n.root);
      tarn::PemCredentials cert;
      ASSERT_TRUE(tarn::issueNodeCertificate(ca, "Restore", kDomain[i].nodeName, 1, &cert, &error)) << error;
      ASSERT_TRUE(tarn::writeCredentialFile(n.root + "/ca.pem", ca.certificatePem, 0644, &error) &&
                  tarn::writeCredentialFile(n.root + "/node.pem", cert.certificatePem, 0644, &error) &&
                  tarn::writeCredentialFile(n.root + "/node.key", cert.privateKeyPem, 0600, &error))
          << error;
      tarn::TarnServerConfig& c = n.config;
      c.clusterName = "Restore";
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

  // Node i's moxad and manager, its one resource published to its server.
  void start(int i) {
    Node& n = nodes_[i];
    ::setenv("QN_ROOT", n.root.c_str(), 1);
    RMNodeIdentity id;
    id.clusterName = n.config.clusterName;
    id.nodeName = n.config.local.nodeName;
    id.nodeNumber = n.config.local.nodeNumber;
    id.nodeId = n.config.local.nodeId;
    id.nodes = {{1, 0x11, "n1"}, {2, 0x12, "n2"}};
    RMSetNodeIdentity(id);
    std::string error;
    n.server = std::make_unique<tarn::TarnServer>(n.config);
    ASSERT_TRUE(n.server->start(&error)) << error;
    n.rmcp = std::make_unique<Rmcp>();
    n.rccp = new Rccp(n.rmcp.get());
    ASSERT_EQ(n.rmcp->start(nullptr), 0);
    n.link = tarn::ResourceManagerLink::connect(n.rmcp.get(), {kClass}, &error);
    ASSERT_TRUE(n.link) << error;
    const qn_resource_handle h = handleOf(i);
    n.rccp->addRcp(n.rccp->createRCP(&h, nullptr, 0));
    if (auto sink = n.rmcp->useEventSink()) sink->resourceDefined(kClass, h);
    ASSERT_TRUE(n.server->waitForResource(h, 30s)) << n.root;
    // A first name, so that every later change changes one ("Name@P").
    rename(i, "first");
  }
  // Node i's moxad stops with its manager: its registrations end.
  void stop(int i) {
    Node& n = nodes_[i];
    n.link.reset();
    n.rmcp.reset();
    n.server.reset();
  }
  void linked() {
    ASSERT_TRUE(nodes_[0].server->waitForPeer(2, true, 30s)) << "the link to node 2 never came up";
    ASSERT_TRUE(nodes_[1].server->waitForPeer(1, true, 30s)) << "the link to node 1 never came up";
  }
  // The fixed resource of node i (i from 0).
  qn_resource_handle handleOf(int i) {
    qn_resource_handle h{};
    EXPECT_EQ(cu_mk_resource_handle_1(0x3d, static_cast<std::uint32_t>(kDomain[i].nodeId), 1, 7,
                                      static_cast<std::uint32_t>(i + 1), &h),
              0);
    return h;
  }
  void rename(int i, const std::string& name) {
    const qn_resource_handle h = handleOf(i);
    rm_attribute_value v{};
    v.rm_attribute_id = 1;  // Name
    v.rm_data_type = QN_CHAR_PTR;
    v.rm_value.str = const_cast<char*>(name.c_str());
    if (auto sink = nodes_[i].rmcp->useEventSink()) sink->attributesChanged(kClass, &h, true, &v, 1);
  }
  std::uint32_t registerSelection(Heard* heard) {
    const char* names[] = {"Name"};
    QUIVEventRegSelectRequestV1 req(TN_REG_OPTS_IMMED_EVAL, kClass, nullptr, names, 1, "Name!=Name@P",
                                    nullptr, heard);
    QUIVRegistrationResponseV1 resp;
    session_->submitRequest(&req, &resp);
    const tn_registration_resp_t* r = resp.getResponse(0);
    return r != nullptr ? r->tn_error.tn_errnum : 0xffffffffu;
  }
  // Node 2's changes after `from` each reach the client once. Each is
  // awaited before the next is made, and the events of one node come in
  // the order they were made: a second part there would have given the
  // earlier ones twice before the last one came.
  void node2ChangesHeardOnce(Heard& heard, std::size_t from, const std::string& tag) {
    const std::vector<std::string> names{tag + "-a", tag + "-b", tag + "-c"};
    for (const std::string& name : names) {
      rename(1, name);
      ASSERT_TRUE(heard.waitFor(from, [&](const Heard::Event& e) { return e.name == name && e.flags == 0; }))
          << "node 2's change " << name << " never reached the client";
    }
    for (const std::string& name : names) {
      EXPECT_EQ(heard.count(from, [&](const Heard::Event& e) { return e.name == name && e.flags == 0; }), 1u)
          << "node 2's change " << name << " did not reach the client exactly once";
    }
  }

  std::string base_;
  Node nodes_[kNodes];
  std::unique_ptr<QUIVSessionV1> session_;
  std::thread dispatcher_;
};

// Node 2's resource as a registration hears it first: at once when the
// resource is there when the registration comes, else when it is published
// (node 2's moxad may be asked before its manager has published it).
bool firstFromNode2(const Heard::Event& e) {
  return e.errnum == 0 && (e.flags & (TN_EVENT_IMMED_EVAL | TN_EVENT_ASSIGN_RESOURCE)) != 0 &&
         e.nodeId == 0x12;
}

// The case of a node whose link went and came back (its moxad restarted)
// after the registration, again and again, and that of a node that was
// away when the registration was made (the other side of a partition):
// each time the link comes back the client hears node 2's resource at
// once, and node 2's changes once.
struct RestoreCase {
  const char* name;
  bool awayAtRegistration;
  int restarts;
};
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class RegistrationRestoreCases : public RegistrationRestore,
                                 public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RegistrationRestoreCases, TheNodeThatCameBackIsHeardAtOnceAndOnce) {
  Heard heard;
  if (GetParam().awayAtRegistration) {
    stop(1);
    ASSERT_TRUE(nodes_[0].server->waitForPeer(2, false, 30s));
  }
  ASSERT_EQ(registerSelection(&heard), 0u);
  if (!GetParam().awayAtRegistration) {
    ASSERT_TRUE(heard.waitFor(0, firstFromNode2)) << "no first event for node 2's resource";
    node2ChangesHeardOnce(heard, 0, "linked");
  }
  for (int round = 0; round < GetParam().restarts; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    if (!GetParam().awayAtRegistration || round > 0) {
      const std::size_t before = heard.size();
      stop(1);
      ASSERT_TRUE(heard.waitFor(before, [](const Heard::Event& e) {
        return e.errnum == TN_E_NODE_UNREACHABLE;
      })) << "the client never heard that node 2 went";
    }
    const std::size_t before = heard.size();
    ASSERT_NO_FATAL_FAILURE(start(1));
    ASSERT_NO_FATAL_FAILURE(linked());
    ASSERT_TRUE(heard.waitFor(before, firstFromNode2))
        << "node 2 came back and the client never heard its resource";
    EXPECT_EQ(heard.count(before, firstFromNode2), 1u);
    ASSERT_NO_FATAL_FAILURE(node2ChangesHeardOnce(heard, before, "round" + std::to_string(round)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrationRestoreCases,
                         ::testing::Values(RestoreCase{"NodeRestartedOnce", false, 1},
                                           RestoreCase{"LinkFlapping", false, 3},
                                           RestoreCase{"NodeAwayAtRegistration", true, 1},
                                           RestoreCase{"NodeAwayAtRegistrationThenFlapping", true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace registration_restore
