// A moxad Tarn server, a manager and a client in one process; the manager's
// resources exist before its link connects (a manager that moxad started
// again) and their control points send monitoring to another node, the
// owner, as the recovery daemon's groups do on a node that is not master.
// Once this node owns them (it took over), their dynamic attributes answer
// the values its control points report, or an error: never an empty record
// with success.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMRmcp.h"
#include "moxa_rmf/ResourceManagerLink.h"
#include "tarn/QUIV.h"
#include "tarn/TarnServer.h"

namespace {

using namespace moxa_rmf2v;
using namespace std::chrono_literals;

constexpr char kClass[] = "Quor.OwnedThing";
const moxa_rmf::RMPersAttrDefs kAttrs[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x06}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x06}},
};
const moxa_rmf::RMDynAttrDefs kDyn[] = {{"OpState", QN_UINT32, nullptr, TARN_STATE, 1, {0x06}}};
const std::uint8_t kInvalid[] = {0x01};
const moxa_rmf::RMClassDef kDef = {kClass,  0x3d, kInvalid, nullptr, nullptr, nullptr, 0,       kAttrs, 2,
                                   nullptr, 0,    kDyn,     1,       nullptr, 0,       nullptr, 0};

constexpr std::uint32_t kOnline = 1;
constexpr std::uint64_t kOtherNodeId = 0x12;

// Whether this node owns the class's resources (the master), and whether
// their control points monitor here; the test moves both.
struct Ownership {
  std::atomic<bool> owned{false};
  std::atomic<bool> monitorsHere{false};
};

class Rcp : public RMRcp {
 public:
  Rcp(const qn_resource_handle* h, RMRccp* c, Ownership* o) : RMRcp(h, c), own_(o) {}
  void startMonitoringResourceAttrs(RMAttributeValueResponse* r, const rm_monitoring_data* data,
                                    std::uint32_t count) override {
    if (!own_->monitorsHere.load() && r->redirect(kOtherNodeId)) return;
    RMRcp::startMonitoringResourceAttrs(r, data, count);
  }
  void reportDynAttributeValues(const rm_attribute_id_t*, std::uint32_t,
                                RMAttributeValueResponse* r) override {
    rm_attribute_value v{};
    v.rm_data_type = QN_UINT32;
    v.rm_value.u32 = kOnline;
    if (r != nullptr) r->addAttributeValues(&v, 1);
  }

 private:
  Ownership* own_;
};

class Rccp : public RMRccp {
 public:
  Rccp(RMRmcp* r, Ownership* o) : RMRccp(&kDef, r, 0), own_(o) {}
  RMRcp* createRCP(const qn_resource_handle* h, const rm_attribute_value*, std::uint32_t) override {
    return new Rcp(h, this, own_);
  }
  std::uint32_t ownerNodeOf(const qn_resource_handle&) override { return own_->owned.load() ? 1 : 2; }
  qn_resource_handle add() {
    const qn_resource_handle h = makeResourceHandles(1, 0, 1);
    addRcp(createRCP(&h, nullptr, 0));
    return h;
  }

 private:
  Ownership* own_;
};

class Rmcp : public RMRmcp {
 public:
  Rmcp() : RMRmcp("Quor.OwnedRMd", 1, nullptr, 0, 0) {}
  ~Rmcp() override { cleanup(); }
};

class TakenOver : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_link_owned_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QN_ROOT", root_.c_str(), 1);
    RMNodeIdentity id;
    id.nodeName = "n1";
    id.nodeNumber = 1;
    id.nodeId = 0x11;
    id.nodes = {{1, 0x11, "n1"}, {2, kOtherNodeId, "n2"}};
    RMSetNodeIdentity(id);
    tarn::TarnServerConfig c;
    c.local = tarn::TarnNode{1, 0x11, "n1"};
    server_ = std::make_unique<tarn::TarnServer>(c);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    rmcp_ = std::make_unique<Rmcp>();
    rccp_ = new Rccp(rmcp_.get(), &own_);
    ASSERT_EQ(rmcp_->start(nullptr), 0);
  }
  void TearDown() override {
    if (session_) session_->close();
    session_.reset();
    link_.reset();
    rmcp_.reset();
    server_.reset();
    ::unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void connect() {
    std::string error;
    link_ = tarn::ResourceManagerLink::connect(rmcp_.get(), {kClass}, &error);
    ASSERT_TRUE(link_) << error;
    session_ = std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0,
                                               TN_SESSION_OPTS_SR_SCOPE);
  }
  // The one record a query of `h`'s OpState answers: its error and value
  // (-1: no OpState in it).
  std::pair<std::uint32_t, std::int64_t> opState(const qn_resource_handle& h) {
    const char* names[] = {"OpState"};
    QUIVQueryDynamicRsrcAttrsRequestV1 req(h, names, 1);
    QUIVQueryResourceResponseV1 resp;
    session_->submitRequest(&req, &resp);
    const tn_query_resp_t* r = resp.getResponse(0);
    if (r == nullptr) return {resp.getErrorNumber() != 0 ? resp.getErrorNumber() : 0xffffffffu, -1};
    std::int64_t value = -1;
    for (std::uint32_t i = 0; i < r->tn_attr_count; ++i)
      if (std::strcmp(r->tn_attrs[i].tn_at_name, "OpState") == 0) value = r->tn_attrs[i].tn_at_value.u32;
    return {r->tn_error.tn_errnum, value};
  }

  std::string root_;
  Ownership own_;
  std::unique_ptr<tarn::TarnServer> server_;
  std::unique_ptr<Rmcp> rmcp_;
  Rccp* rccp_ = nullptr;  // owned by the manager
  std::unique_ptr<tarn::ResourceManagerLink> link_;
  std::unique_ptr<QUIVSessionV1> session_;
};

// Resources published at the link's start while another node owned them;
// then this node takes over. Whether the takeover publishes them again (as
// the recovery daemon's rebuild does) or a query comes first, the values
// are the control point's.
TEST_F(TakenOver, AResourcePublishedWhileAnotherNodeOwnedItAnswersItsValuesOnceOwnedHere) {
  struct Case {
    const char* name;
    bool publishedAgain;
  };
  const Case cases[] = {{"published again by the takeover", true}, {"asked before any publication", false}};
  qn_resource_handle handles[2];
  for (auto& h : handles) h = rccp_->add();
  connect();
  for (const auto& h : handles) ASSERT_TRUE(server_->waitForResource(h, 30s));
  own_.owned = true;
  own_.monitorsHere = true;
  for (std::size_t i = 0; i < 2; ++i) {
    if (cases[i].publishedAgain) {
      if (auto sink = rmcp_->useEventSink()) sink->resourceDefined(kClass, handles[i]);
    }
    const auto [err, value] = opState(handles[i]);
    EXPECT_EQ(err, 0u) << cases[i].name;
    EXPECT_EQ(value, static_cast<std::int64_t>(kOnline)) << cases[i].name;
  }
}

// The owner whose control point still sends its monitoring elsewhere (its
// takeover not finished) has no values to give: it says so, and answers
// the values once its monitoring runs here.
TEST_F(TakenOver, TheOwnerWithoutValuesAnswersAnErrorNeverAnEmptySuccess) {
  const qn_resource_handle h = rccp_->add();
  connect();
  ASSERT_TRUE(server_->waitForResource(h, 30s));
  own_.owned = true;
  const auto [err, value] = opState(h);
  EXPECT_EQ(err, static_cast<std::uint32_t>(TN_E_VALUE_NOT_AVAILABLE));
  EXPECT_EQ(value, -1);
  own_.monitorsHere = true;
  const auto [later, now] = opState(h);
  EXPECT_EQ(later, 0u);
  EXPECT_EQ(now, static_cast<std::int64_t>(kOnline));
}

}  // namespace
