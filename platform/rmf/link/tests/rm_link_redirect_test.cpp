// Three nodes in one process (a Tarn server, a manager and a client each,
// peer links with certificates of one authority) and one resource whose
// control point is on every node: an online asked on either node goes where the
// refusal of the node in the handle points, once. A refusal from there is
// the answer, never followed again, so two managers that point at each
// other cannot make a loop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMRmcp.h"
#include "moxa_rmf/ResourceManagerLink.h"
#include "tarn/DomainCertificates.h"
#include "tarn/QUIV.h"
#include "tarn/TarnServer.h"
#include "qn_test/free_port.h"

namespace {

using namespace moxa_rmf2v;
using namespace std::chrono_literals;

constexpr char kClass[] = "Quor.RedirectThing";
const moxa_rmf::RMPersAttrDefs kAttrs[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x06}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x06}},
};
const std::uint8_t kInvalid[] = {0x01};
const moxa_rmf::RMClassDef kDef = {kClass,  0x3d, kInvalid, nullptr, nullptr, nullptr, 0,       kAttrs, 2,
                                   nullptr, 0,    nullptr,  0,       nullptr, 0,       nullptr, 0};

// Runs an online, or refuses it naming `runsOn` (0: runs it).
class Rcp : public RMRcp {
 public:
  Rcp(const qn_resource_handle* h, RMRccp* c) : RMRcp(h, c) {}
  void online(RMSimpleResponse* r, const qn_resource_handle*, std::uint32_t,
              const qn_structured_data*) override {
    if (const std::uint64_t to = redirectTo.load(); to != 0) {
      redirected.fetch_add(1);
      r->redirect(to);
      return;
    }
    const int node = runsOn.load();
    cu_error_t* e = node == 0 ? nullptr
                              : cu_pkg_error_1(static_cast<std::int32_t>(TN_E_RUNS_ON_NODE), nullptr, nullptr,
                                               0, 0, "runs on node %1$d", node);
    (node == 0 ? ran : refused).fetch_add(1);
    r->complete(e);
    cu_rel_error_1(e);
  }
  std::atomic<int> runsOn{0};
  std::atomic<std::uint64_t> redirectTo{0};  // the framework's redirection to that node id
  std::atomic<int> redirected{0};
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
};
// Defines as the framework does, except two names: "warned" is defined
// and answered with a warning beside its handle; "unmade" is answered with
// a handle and an error but never defined (no control point).
class Rccp : public RMRccp {
 public:
  explicit Rccp(RMRmcp* r) : RMRccp(&kDef, r, 0) {}
  RMRcp* createRCP(const qn_resource_handle* h, const rm_attribute_value*, std::uint32_t) override {
    return new Rcp(h, this);
  }
  void defineResource(RMDefineResourceResponse* r, const rm_attribute_value* values, std::uint32_t count,
                      const qn_structured_data* options) override {
    const std::string name =
        count == 1 && values[0].rm_data_type == QN_CHAR_PTR ? values[0].rm_value.str : "";
    if (name != "warned" && name != "unmade") return RMRccp::defineResource(r, values, count, options);
    const qn_resource_handle h = makeResourceHandles(1, 0, 1);
    if (name == "warned") addRcp(createRCP(&h, nullptr, 0));
    cu_error_t* e =
        cu_pkg_error_1(name == "warned" ? 219 : 8, nullptr, nullptr, 0, 0,
                       name == "warned" ? "name longer than it should be" : "not stored on every node");
    r->addResourceHandle(&h, e);
    cu_rel_error_1(e);
    r->complete();
  }
};
class Rmcp : public RMRmcp {
 public:
  Rmcp() : RMRmcp("Quor.RedirectRMd", 1, nullptr, 0, 0) {}
  ~Rmcp() override { cleanup(); }
};

using qn_test::freePort;

constexpr int kNodes = 3;

struct Node {
  std::string root;
  std::unique_ptr<tarn::TarnServer> server;
  std::unique_ptr<Rmcp> rmcp;
  Rccp* rccp = nullptr;  // owned by the manager
  std::unique_ptr<tarn::ResourceManagerLink> link;
  std::unique_ptr<QUIVSessionV1> session;
};

class Redirect : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_link_redirect_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    tarn::PemCredentials ca;
    std::string error;
    ASSERT_TRUE(tarn::makeDomainAuthority("Redir", 1, &ca, &error)) << error;
    const std::uint16_t ports[kNodes] = {freePort(), freePort(), freePort()};
    const std::vector<tarn::TarnNode> nodes{{1, 0x11, "n1"}, {2, 0x12, "n2"}, {3, 0x13, "n3"}};
    for (int i = 0; i < kNodes; ++i) {
      Node& n = nodes_[i];
      n.root = base_ + "/n" + std::to_string(i + 1);
      ::setenv("QN_ROOT", n.root.c_str(), 1);
      tarn::PemCredentials cert;
      ASSERT_TRUE(tarn::issueNodeCertificate(ca, "Redir", nodes[i].nodeName, 1, &cert, &error)) << error;
      ASSERT_TRUE(tarn::writeCredentialFile(n.root + "/ca.pem", ca.certificatePem, 0644, &error) &&
                  tarn::writeCredentialFile(n.root + "/node.pem", cert.certificatePem, 0644, &error) &&
                  tarn::writeCredentialFile(n.root + "/node.key", cert.privateKeyPem, 0600, &error))
          << error;
      tarn::TarnServerConfig c;
      c.clusterName = "Redir";
      c.nodes = nodes;
      c.local = nodes[i];
      c.usePeerLink = true;
      c.peerLink.localNodeNumber = nodes[i].nodeNumber;
      c.peerLink.localNodeName = nodes[i].nodeName;
      c.peerLink.listenAddress = "127.0.0.1";
      c.peerLink.listenPort = ports[i];
      c.peerLink.caFile = n.root + "/ca.pem";
      c.peerLink.certFile = n.root + "/node.pem";
      c.peerLink.keyFile = n.root + "/node.key";
      for (int other = 0; other < kNodes; ++other)
        if (other != i)
          c.peerLink.peers.push_back(
              tarn::PeerAddress{nodes[other].nodeNumber, nodes[other].nodeName, "127.0.0.1", ports[other]});
      RMNodeIdentity id;
      id.clusterName = c.clusterName;
      id.nodeName = c.local.nodeName;
      id.nodeNumber = c.local.nodeNumber;
      id.nodeId = c.local.nodeId;
      id.nodes = {{1, 0x11, "n1"}, {2, 0x12, "n2"}, {3, 0x13, "n3"}};
      RMSetNodeIdentity(id);
      n.server = std::make_unique<tarn::TarnServer>(c);
      ASSERT_TRUE(n.server->start(&error)) << error;
      n.rmcp = std::make_unique<Rmcp>();
      n.rccp = new Rccp(n.rmcp.get());
      ASSERT_EQ(n.rmcp->start(nullptr), 0);
      n.link = tarn::ResourceManagerLink::connect(n.rmcp.get(), {kClass}, &error);
      ASSERT_TRUE(n.link) << error;
      n.session = std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0,
                                                  TN_SESSION_OPTS_SR_SCOPE);
    }
    // Every link up (each node can ask every other), so the domain has
    // quorum for the definition and each node's listing reaches them all.
    for (int i = 0; i < kNodes; ++i) {
      for (std::uint32_t other = 1; other <= kNodes; ++other) {
        if (other == static_cast<std::uint32_t>(i + 1)) continue;
        ASSERT_TRUE(nodes_[i].server->waitForPeer(other, true, 30s))
            << nodes_[i].root << ": the peer link to node " << other << " never came up";
      }
    }
    for (Node& n : nodes_) {
      QUIVEnumerateResourcesRequestV1 req(kClass, nullptr);
      QUIVEnumerateResourcesResponseV1 resp;
      n.session->submitRequest(&req, &resp);
      ASSERT_EQ(resp.getErrorNumber(), 0u) << n.root;
      ASSERT_EQ(resp.getResponseCount(), 1u) << n.root;
    }
    // The resource, defined on node 1; its control point on nodes 2 and 3 too.
    tn_attribute_t a{};
    a.tn_at_name = const_cast<char*>("Name");
    a.tn_at_dtype = QN_CHAR_PTR;
    a.tn_at_value.str = const_cast<char*>("both");
    QUIVDefineResourceRequestV1 define(kClass, &a, 1);
    QUIVDefineResourceResponseV1 defined;
    nodes_[0].session->submitRequest(&define, &defined);
    ASSERT_EQ(defined.getErrorNumber(), 0u) << defined.getErrorMessage();
    handle_ = defined.getResponse(0)->tn_rsrc_hndl;
    for (int i = 1; i < kNodes; ++i) nodes_[i].rccp->addRcp(nodes_[i].rccp->createRCP(&handle_, nullptr, 0));
  }
  // Stops node n's client, manager and Tarn server, as its moxad stopping
  // would; the other nodes see its link go down.
  void stop(Node& n) {
    if (n.session) n.session->close();
    n.session.reset();
    n.link.reset();
    n.rmcp.reset();
    n.server.reset();
  }
  void TearDown() override {
    for (Node& n : nodes_) stop(n);
    ::unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  // A handle of the class, made by the node with id `nodeId`: fixed (1) or floating (0).
  qn_resource_handle handleOf(std::uint32_t nodeId, int fixed, std::uint32_t id) {
    qn_resource_handle h{};
    EXPECT_EQ(cu_mk_resource_handle_1(static_cast<std::uint16_t>(cu_get_resource_class_id_1(&handle_)),
                                      nodeId, fixed, 7, id, &h),
              0);
    return h;
  }
  Rcp* copy(int node) { return static_cast<Rcp*>(nodes_[node - 1].rccp->findRcpByHandle(&handle_)); }
  std::uint32_t online(int from) {
    QUIVOnlineRequestV1 req(&handle_, nullptr, 0, nullptr);
    QUIVOnlineResponseV1 resp;
    nodes_[from - 1].session->submitRequest(&req, &resp);
    return resp.getResponse(0) != nullptr ? resp.getResponse(0)->tn_error.tn_errnum : 0xffffffffu;
  }

  std::string base_;
  Node nodes_[kNodes];
  qn_resource_handle handle_{};
};

struct Case {
  const char* name;
  int askedOn;
  int node1Names;  // the node the copy on node 1 names (0: runs it)
  int node2Names;
  std::uint32_t answer;
  int ran1, refused1, ran2, refused2;
};

TEST_F(Redirect, AnOnlineGoesOnceWhereTheRefusalPoints) {
  const Case cases[] = {
      {"asked on the handle's node, run on the other", 1, 2, 0, 0, 0, 1, 1, 0},
      {"asked on the other node, run there after the handle's node's refusal", 2, 2, 0, 0, 0, 1, 1, 0},
      {"two managers naming each other: followed once", 1, 2, 1, 0x4001Bu, 0, 1, 0, 1},
      {"a refusal naming its own node is the answer", 1, 1, 0, 0x4001Bu, 0, 1, 0, 0},
  };
  ASSERT_NE(copy(1), nullptr);
  ASSERT_NE(copy(2), nullptr);
  for (const Case& c : cases) {
    for (int k = 1; k <= 2; ++k) {
      copy(k)->ran = 0;
      copy(k)->refused = 0;
    }
    copy(1)->runsOn = c.node1Names;
    copy(2)->runsOn = c.node2Names;
    EXPECT_EQ(online(c.askedOn), c.answer) << c.name;
    EXPECT_EQ(copy(1)->ran.load(), c.ran1) << c.name;
    EXPECT_EQ(copy(1)->refused.load(), c.refused1) << c.name;
    EXPECT_EQ(copy(2)->ran.load(), c.ran2) << c.name;
    EXPECT_EQ(copy(2)->refused.load(), c.refused2) << c.name;
  }
}

// A control point that redirects through the framework (the response, not
// a refusal) is answered as the node it names, and the command goes there;
// it is never taken for done.
TEST_F(Redirect, AFrameworkRedirectionIsFollowedNotTakenForDone) {
  ASSERT_NE(copy(1), nullptr);
  ASSERT_NE(copy(2), nullptr);
  copy(1)->redirectTo = 0x12;
  EXPECT_EQ(online(1), 0u);
  EXPECT_EQ(copy(1)->redirected.load(), 1);
  EXPECT_EQ(copy(1)->ran.load(), 0);
  EXPECT_EQ(copy(2)->ran.load(), 1);
  // Redirected on both sides: followed once, then the refusal is the answer.
  copy(2)->redirectTo = 0x11;
  EXPECT_EQ(online(1), 0x4001Bu);
  EXPECT_EQ(copy(2)->ran.load(), 1);
}

// A definition answered with a warning beside the new handle is a success
// that carries the warning's text; one whose handle the class does not know
// afterwards (nothing was defined) is the error it answered.
TEST_F(Redirect, AWarningBesideANewHandleIsASuccessThatCarriesItsText) {
  struct DefineCase {
    const char* name;
    bool defined;
  };
  for (const DefineCase c : {DefineCase{"warned", true}, DefineCase{"unmade", false}}) {
    tn_attribute_t a{};
    a.tn_at_name = const_cast<char*>("Name");
    a.tn_at_dtype = QN_CHAR_PTR;
    a.tn_at_value.str = const_cast<char*>(c.name);
    QUIVDefineResourceRequestV1 define(kClass, &a, 1);
    QUIVDefineResourceResponseV1 answer;
    nodes_[0].session->submitRequest(&define, &answer);
    const tn_command_resp_t* r = answer.getResponse(0);
    ASSERT_NE(r, nullptr) << c.name;
    const qn_resource_handle zero{};
    EXPECT_NE(std::memcmp(&r->tn_rsrc_hndl, &zero, sizeof zero), 0) << c.name;
    if (c.defined) {
      EXPECT_EQ(r->tn_error.tn_errnum, 0u) << c.name;
      EXPECT_NE(std::string(r->tn_error.tn_error_msg).find("name longer than it should be"),
                std::string::npos)
          << c.name << ": " << r->tn_error.tn_error_msg;
      EXPECT_NE(nodes_[0].rccp->findRcpByHandle(&r->tn_rsrc_hndl), nullptr) << c.name;
    } else {
      EXPECT_EQ(r->tn_error.tn_errnum, 8u) << c.name;
      EXPECT_NE(std::string(r->tn_error.tn_error_msg).find("not stored on every node"), std::string::npos)
          << c.name << ": " << r->tn_error.tn_error_msg;
    }
  }
}

// A control point that came to node 2 with a replicated commit (never
// published there) is still a resource of the class: a listing of the
// dynamic attributes asked on either node answers it, never with "no such
// resource" from the node that did not publish it.
TEST_F(Redirect, ADynamicListingAnswersAResourceThatCameWithoutItsPublication) {
  for (int asked = 1; asked <= 2; ++asked) {
    QUIVQueryDynamicSelectAttrsRequestV1 req(kClass, nullptr, nullptr, 0);
    QUIVQueryResourceResponseV1 resp;
    nodes_[asked - 1].session->submitRequest(&req, &resp);
    bool found = false;
    for (std::uint32_t i = 0; i < resp.getResponseCount(); ++i) {
      const tn_query_resp_t* r = resp.getResponse(i);
      EXPECT_EQ(r->tn_error.tn_errnum, 0u) << "asked on node " << asked << ": " << r->tn_error.tn_error_msg;
      found = found || std::memcmp(&r->tn_rsrc_hndl, &handle_, sizeof handle_) == 0;
    }
    EXPECT_TRUE(found) << "asked on node " << asked;
  }
}

// A floating resource is every node's: one made by a node that then
// stopped is answered by a node that still runs, never as unreachable for
// as long as its maker stays away; its events are registered where a
// manager publishes it (here node 2's, not node 1's that is asked). A
// fixed resource of the stopped node still goes there: no other node
// holds it.
TEST_F(Redirect, AFloatingResourceOfAStoppedNodeIsAnsweredByALiveOne) {
  qn_resource_handle floating = handleOf(0x13, 0, 1);
  const qn_resource_handle fixed = handleOf(0x13, 1, 2);
  for (Node& n : nodes_) n.rccp->addRcp(n.rccp->createRCP(&floating, nullptr, 0));
  nodes_[2].rccp->addRcp(nodes_[2].rccp->createRCP(&fixed, nullptr, 0));
  if (auto sink = nodes_[1].rmcp->useEventSink()) sink->resourceDefined(kClass, floating);
  auto validate = [&](const qn_resource_handle& h) {
    QUIVValidateRHRequestV1 req(&h, 1);
    QUIVValidateRHResponseV1 resp;
    nodes_[0].session->submitRequest(&req, &resp);
    const tn_validate_resp_t* r = resp.getResponse(0);
    return r != nullptr ? r->tn_error.tn_errnum : 0xffffffffu;
  };
  struct Ignore : QUIVEventCallbackV1 {
    void handleCallback(QUIVResponseBaseV1*) override {}
  } ignore;
  const char* names[] = {"Name"};
  auto registered = [&] {
    QUIVEventRegHandleRequestV1 req(TN_REG_OPTS_NONE, floating, names, 1, "Name!=Name@P", nullptr, &ignore);
    QUIVRegistrationResponseV1 resp;
    nodes_[0].session->submitRequest(&req, &resp);
    const tn_registration_resp_t* r = resp.getResponse(0);
    return r != nullptr ? r->tn_error.tn_errnum : 0xffffffffu;
  };
  // While its maker runs, the maker answers (as before).
  EXPECT_EQ(validate(floating), 0u);
  EXPECT_EQ(validate(fixed), 0u);
  // Node 2's manager has published the floating resource to its server.
  ASSERT_TRUE(nodes_[1].server->waitForResource(floating, 30s));
  stop(nodes_[2]);
  // Once node 1 sees the link go down, a live node answers for the
  // floating resource; the fixed one still goes to its stopped node.
  ASSERT_TRUE(nodes_[0].server->waitForPeer(3, false, 30s));
  EXPECT_EQ(validate(floating), 0u) << "the floating resource of the stopped node is still sent there";
  EXPECT_EQ(validate(fixed), static_cast<std::uint32_t>(TN_E_NODE_UNREACHABLE));
  EXPECT_EQ(registered(), 0u) << "the registration is not taken where the resource is published";

  // With node 2 gone too, a floating resource node 1 does not publish has
  // no node left to ask: its registration is unreachable, as its maker is.
  const qn_resource_handle unpublished = handleOf(0x13, 0, 3);
  nodes_[0].rccp->addRcp(nodes_[0].rccp->createRCP(&unpublished, nullptr, 0));
  floating = unpublished;
  stop(nodes_[1]);
  ASSERT_TRUE(nodes_[0].server->waitForPeer(2, false, 30s));
  EXPECT_EQ(registered(), static_cast<std::uint32_t>(TN_E_NODE_UNREACHABLE));
}

// A floating resource made on node 1 whose manager there no longer
// publishes it (its group's leader is node 3 now: node 1's moxad started
// again since): a registration asked on node 2 or on node 3 is taken by
// node 3, which publishes it, though node 1, its maker, answers; and node
// 3's changes reach it. Sent to the maker alone, it was refused as no such
// resource, and the recovery daemon that took over on node 3 held its
// groups' members as invalid.
TEST_F(Redirect, ARegistrationOnAFloatingResourceItsMakerNoLongerPublishesIsTakenWhereItIsPublished) {
  const qn_resource_handle led = handleOf(0x11, 0, 6);
  for (Node& n : nodes_) n.rccp->addRcp(n.rccp->createRCP(&led, nullptr, 0));
  if (auto sink = nodes_[2].rmcp->useEventSink()) sink->resourceDefined(kClass, led);
  ASSERT_TRUE(nodes_[2].server->waitForResource(led, 30s));
  struct Count : QUIVEventCallbackV1 {
    void handleCallback(QUIVResponseBaseV1*) override {
      std::lock_guard<std::mutex> g(m);
      ++seen;
      cv.notify_all();
    }
    bool waitFor(int count, std::chrono::milliseconds bound) {
      std::unique_lock<std::mutex> g(m);
      return cv.wait_for(g, bound, [&] { return seen >= count; });
    }
    std::mutex m;
    std::condition_variable cv;
    int seen = 0;
  };
  const char* names[] = {"Name"};
  for (int asker : {2, 3}) {
    SCOPED_TRACE("asked on node " + std::to_string(asker));
    Count cb;
    QUIVSessionV1* s = nodes_[asker - 1].session.get();
    std::thread dispatch([s] {
      try {
        s->dispatchAndStay();
      } catch (const QUIVNoSessionV1&) {
      }
    });
    QUIVEventRegHandleRequestV1 req(TN_REG_OPTS_NONE, led, names, 1, "Name!=Name@P", nullptr, &cb);
    QUIVRegistrationResponseV1 resp;
    s->submitRequest(&req, &resp);
    const tn_registration_resp_t* r = resp.getResponse(0);
    EXPECT_EQ(r != nullptr ? r->tn_error.tn_errnum : 0xffffffffu, 0u)
        << "the registration went to the maker, which does not publish the resource";
    bool reached = false;
    for (int i = 0; i < 300 && !reached && r != nullptr && r->tn_error.tn_errnum == 0; ++i) {
      const std::string name = "led" + std::to_string(asker) + "-" + std::to_string(i);
      rm_attribute_value v{};
      v.rm_attribute_id = 1;  // Name
      v.rm_data_type = QN_CHAR_PTR;
      v.rm_value.str = const_cast<char*>(name.c_str());
      if (auto sink = nodes_[2].rmcp->useEventSink()) sink->attributesChanged(kClass, &led, true, &v, 1);
      reached = cb.waitFor(1, 100ms);
    }
    EXPECT_TRUE(reached) << "no change of node 3 reached the registration";
    s->close();
    dispatch.join();
    nodes_[asker - 1].session = std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0,
                                                                TN_SESSION_OPTS_SR_SCOPE);
  }
}

// A floating resource that no node publishes at the moment of the
// registration (its manager's group leader is moving: the old leader's
// node went, the new one publishes it a moment later): the registration
// waits for the publication instead of being refused as no such
// resource, which left a new master's group member invalid for good.
TEST_F(Redirect, ARegistrationOnAFloatingResourceWaitsForItsPublicationWhileItsLeaderMoves) {
  const qn_resource_handle moving = handleOf(0x11, 0, 7);
  for (Node& n : nodes_) n.rccp->addRcp(n.rccp->createRCP(&moving, nullptr, 0));
  const char* names[] = {"Name"};
  struct Ignore : QUIVEventCallbackV1 {
    void handleCallback(QUIVResponseBaseV1*) override {}
  } ignore;
  std::atomic<std::uint32_t> answer{0xffffffffu};
  std::thread asker([&] {
    QUIVEventRegHandleRequestV1 req(TN_REG_OPTS_NONE, moving, names, 1, "Name!=Name@P", nullptr, &ignore);
    QUIVRegistrationResponseV1 resp;
    nodes_[1].session->submitRequest(&req, &resp);
    const tn_registration_resp_t* r = resp.getResponse(0);
    answer.store(r != nullptr ? r->tn_error.tn_errnum : 0xfffffffeu);
  });
  // Published by node 3 once the registration was asked and refused by
  // every node.
  std::this_thread::sleep_for(500ms);
  const std::uint32_t early = answer.load();
  if (auto sink = nodes_[2].rmcp->useEventSink()) sink->resourceDefined(kClass, moving);
  asker.join();
  EXPECT_EQ(early, 0xffffffffu) << "answered before any node published the resource";
  EXPECT_EQ(answer.load(), 0u) << "refused while the resource's publication was on its way";
}

// A floating resource moves from one node's manager to another's (the
// leader of its group moved there): node 1's manager withdraws it while
// node 2's publishes it. A client's registration taken on node 1 goes on
// at node 2 under the id the client knows: no undefinition reaches the
// client, node 2's changes do. A floating resource no other node holds is
// undefined for its client as before.
TEST_F(Redirect, ARegistrationOnAFloatingResourceFollowsItToTheManagerThatPublishesIt) {
  const qn_resource_handle moving = handleOf(0x11, 0, 4);
  const qn_resource_handle alone = handleOf(0x11, 0, 5);
  for (Node& n : nodes_) n.rccp->addRcp(n.rccp->createRCP(&moving, nullptr, 0));
  nodes_[0].rccp->addRcp(nodes_[0].rccp->createRCP(&alone, nullptr, 0));
  if (auto sink = nodes_[0].rmcp->useEventSink()) {
    sink->resourceDefined(kClass, moving);
    sink->resourceDefined(kClass, alone);
  }
  if (auto sink = nodes_[1].rmcp->useEventSink()) sink->resourceDefined(kClass, moving);
  ASSERT_TRUE(nodes_[0].server->waitForResource(moving, 30s));
  ASSERT_TRUE(nodes_[0].server->waitForResource(alone, 30s));
  ASSERT_TRUE(nodes_[1].server->waitForResource(moving, 30s));

  struct Flags : QUIVEventCallbackV1 {
    void handleCallback(QUIVResponseBaseV1* r) override {
      const tn_event_2_t* e = static_cast<QUIVEventResponseV1*>(r)->getEvent();
      std::lock_guard<std::mutex> g(m);
      seen.push_back(e->tn_event_flags);
      cv.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds bound) {
      std::unique_lock<std::mutex> g(m);
      return cv.wait_for(g, bound, [&] { return seen.size() >= count; });
    }
    std::vector<std::uint32_t> flags() {
      std::lock_guard<std::mutex> g(m);
      return seen;
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::uint32_t> seen;
  } onMoving, onAlone;
  // Node 1's client hears its events on a dispatch thread, ended (the
  // session closed) however the test ends.
  struct Dispatcher {
    explicit Dispatcher(QUIVSessionV1* s)
        : session(s), thread([s] {
            try {
              s->dispatchAndStay();
            } catch (const QUIVNoSessionV1&) {
            }
          }) {}
    ~Dispatcher() {
      session->close();
      thread.join();
    }
    QUIVSessionV1* session;
    std::thread thread;
  } dispatcher(nodes_[0].session.get());
  const char* names[] = {"Name"};
  auto registered = [&](const qn_resource_handle& h, Flags* cb) {
    QUIVEventRegHandleRequestV1 req(TN_REG_OPTS_NONE, h, names, 1, "Name!=Name@P", nullptr, cb);
    QUIVRegistrationResponseV1 resp;
    nodes_[0].session->submitRequest(&req, &resp);
    const tn_registration_resp_t* r = resp.getResponse(0);
    return r != nullptr ? r->tn_error.tn_errnum : 0xffffffffu;
  };
  ASSERT_EQ(registered(moving, &onMoving), 0u);
  ASSERT_EQ(registered(alone, &onAlone), 0u);

  if (auto sink = nodes_[0].rmcp->useEventSink()) {
    sink->resourceUndefined(kClass, moving);
    sink->resourceUndefined(kClass, alone);
  }
  ASSERT_TRUE(onAlone.waitFor(1, 30s)) << "the resource no other node holds was not undefined for its client";
  EXPECT_EQ(onAlone.flags().front() & (TN_EVENT_UNASSIGN | TN_EVENT_UNASSIGN_UNDEF),
            static_cast<std::uint32_t>(TN_EVENT_UNASSIGN | TN_EVENT_UNASSIGN_UNDEF));

  // Node 2's changes, until one reaches the client (the registration goes
  // there while they are made).
  bool reached = false;
  for (int i = 0; i < 300 && !reached; ++i) {
    const std::string name = "moved" + std::to_string(i);
    rm_attribute_value v{};
    v.rm_attribute_id = 1;  // Name
    v.rm_data_type = QN_CHAR_PTR;
    v.rm_value.str = const_cast<char*>(name.c_str());
    if (auto sink = nodes_[1].rmcp->useEventSink()) sink->attributesChanged(kClass, &moving, true, &v, 1);
    reached = onMoving.waitFor(1, 100ms);
  }
  const std::vector<std::uint32_t> seen = onMoving.flags();
  ASSERT_FALSE(seen.empty()) << "no change of node 2 reached the registration taken on node 1";
  for (std::uint32_t f : seen)
    EXPECT_EQ(f & (TN_EVENT_UNASSIGN | TN_EVENT_UNASSIGN_UNDEF), 0u)
        << "the client heard the resource undefined while node 2 publishes it";
}

}  // namespace
