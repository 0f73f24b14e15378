// Two nodes in one process (a Tarn server, a manager and a client each,
// peer links with certificates of one authority) and one resource whose
// control point is on both: an online asked on either node goes where the
// refusal of the node in the handle points, once. A refusal from there is
// the answer, never followed again, so two managers that point at each
// other cannot make a loop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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
// A definition named "refused" is refused on its handle's answer (an empty
// handle with the error), as a control point that checks before it makes a
// handle does; the response itself completes.
constexpr std::int32_t kRefusedDefine = 0x18003;
class Rccp : public RMRccp {
 public:
  explicit Rccp(RMRmcp* r) : RMRccp(&kDef, r, 0) {}
  RMRcp* createRCP(const qn_resource_handle* h, const rm_attribute_value*, std::uint32_t) override {
    return new Rcp(h, this);
  }
  void defineResource(RMDefineResourceResponse* r, const rm_attribute_value* values, std::uint32_t count,
                      const qn_structured_data* options) override {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (values[i].rm_data_type == QN_CHAR_PTR && values[i].rm_value.str != nullptr &&
          std::string(values[i].rm_value.str) == "refused") {
        const qn_resource_handle empty{};
        cu_error_t* e = cu_pkg_error_1(kRefusedDefine, nullptr, nullptr, 0, 0, "not this one");
        r->addResourceHandle(&empty, e);
        r->complete();
        cu_rel_error_1(e);
        return;
      }
    }
    RMRccp::defineResource(r, values, count, options);
  }
};
class Rmcp : public RMRmcp {
 public:
  Rmcp() : RMRmcp("Quor.RedirectRMd", 1, nullptr, 0, 0) {}
  ~Rmcp() override { cleanup(); }
};

using qn_test::freePort;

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
    const std::uint16_t ports[2] = {freePort(), freePort()};
    const std::vector<tarn::TarnNode> nodes{{1, 0x11, "n1"}, {2, 0x12, "n2"}};
    for (int i = 0; i < 2; ++i) {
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
      const int other = 1 - i;
      c.peerLink.peers = {
          tarn::PeerAddress{nodes[other].nodeNumber, nodes[other].nodeName, "127.0.0.1", ports[other]}};
      RMNodeIdentity id;
      id.clusterName = c.clusterName;
      id.nodeName = c.local.nodeName;
      id.nodeNumber = c.local.nodeNumber;
      id.nodeId = c.local.nodeId;
      id.nodes = {{1, 0x11, "n1"}, {2, 0x12, "n2"}};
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
    // Both links up (each node's listing has no node it cannot reach), so
    // the domain has quorum for the definition.
    for (Node& n : nodes_) {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      bool linked = false;
      while (!linked && std::chrono::steady_clock::now() < deadline) {
        QUIVEnumerateResourcesRequestV1 req(kClass, nullptr);
        QUIVEnumerateResourcesResponseV1 resp;
        n.session->submitRequest(&req, &resp);
        linked = resp.getErrorNumber() == 0 && resp.getResponseCount() == 1;
        if (!linked) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(linked) << n.root << ": the peer link never came up";
    }
    // The resource, defined on node 1; its control point on node 2 too.
    tn_attribute_t a{};
    a.tn_at_name = const_cast<char*>("Name");
    a.tn_at_dtype = QN_CHAR_PTR;
    a.tn_at_value.str = const_cast<char*>("both");
    QUIVDefineResourceRequestV1 define(kClass, &a, 1);
    QUIVDefineResourceResponseV1 defined;
    nodes_[0].session->submitRequest(&define, &defined);
    ASSERT_EQ(defined.getErrorNumber(), 0u) << defined.getErrorMessage();
    handle_ = defined.getResponse(0)->tn_rsrc_hndl;
    nodes_[1].rccp->addRcp(nodes_[1].rccp->createRCP(&handle_, nullptr, 0));
  }
  void TearDown() override {
    for (Node& n : nodes_) {
      if (n.session) n.session->close();
      n.session.reset();
      n.link.reset();
      n.rmcp.reset();
      n.server.reset();
    }
    ::unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  Rcp* copy(int node) { return static_cast<Rcp*>(nodes_[node - 1].rccp->findRcpByHandle(&handle_)); }
  std::uint32_t online(int from) {
    QUIVOnlineRequestV1 req(&handle_, nullptr, 0, nullptr);
    QUIVOnlineResponseV1 resp;
    nodes_[from - 1].session->submitRequest(&req, &resp);
    return resp.getResponse(0) != nullptr ? resp.getResponse(0)->tn_error.tn_errnum : 0xffffffffu;
  }

  std::string base_;
  Node nodes_[2];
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

// A definition refused on its handle's answer reaches the client as that
// refusal, never as a definition with an empty handle.
TEST_F(Redirect, ADefinitionRefusedOnItsHandleIsAnError) {
  tn_attribute_t a{};
  a.tn_at_name = const_cast<char*>("Name");
  a.tn_at_dtype = QN_CHAR_PTR;
  a.tn_at_value.str = const_cast<char*>("refused");
  for (Node& n : nodes_) {
    QUIVDefineResourceRequestV1 define(kClass, &a, 1);
    QUIVDefineResourceResponseV1 defined;
    n.session->submitRequest(&define, &defined);
    const tn_command_resp_t* r = defined.getResponse(0);
    ASSERT_NE(r, nullptr) << n.root;
    EXPECT_EQ(r->tn_error.tn_errnum, static_cast<std::uint32_t>(kRefusedDefine)) << n.root;
  }
}

}  // namespace
