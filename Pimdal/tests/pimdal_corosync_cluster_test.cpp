// The class's update group on a private corosync: the daemon's group view
// joins it, leads a group of one and keeps what is defined through it; with
// corosync gone the view is refused with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <moxa_rmf/RMDispatcher.h>
#include <qn_cluster/PrivateCorosync.h>

#include "pimdal/PimdalGroup.h"
#include "pimdal/PimdalMessages.h"
#include "pimdal/PimdalRmcp.h"
#include "pimdal/TestClassDef.h"
#include "pimdal/TestRccp.h"
#include "pimdal_tarn_events.h"

namespace {

using namespace pimdal;
using namespace moxa_rmf2v;
using pimdal_test::TarnTestEvents;

// Set as the local node's id in SetUp and expected back from the view as the leader's id.
constexpr std::uint64_t kId = 0x3001;

// Gives each test its own root directory and a one-node identity. Both the identity and QN_ROOT
// are process-wide, so TearDown puts them back for the next test.
class PimdalCorosync : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/pimdal_cs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    makePimdalTrace();
    RMNodeIdentity id;
    id.clusterName = "csdom";
    id.nodeName = "n1";
    id.nodeNumber = 1;
    id.nodeId = kId;
    // The single entry repeats the local number, id and name, so node 1 is the only possible
    // member and leader.
    id.nodes = {{1, kId, "n1"}};
    RMSetNodeIdentity(id);
  }
  void TearDown() override {
    RMSetNodeIdentity(RMNodeIdentity{});
    unsetenv("QN_ROOT");
    // With an error_code, remove_all reports a failure here instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(PimdalCorosync, TheViewJoinsTheGroupAndDefinitionsGoThroughIt) {
  qn_cluster::PrivateCorosync corosync("pimdalgs");
  std::string error;
  ASSERT_TRUE(corosync.start(&error)) << error;
  ASSERT_TRUE(corosync.enterNamespace(&error)) << error;
  {
    auto rmcp = std::make_unique<PimdalRmcp>(kPimdalName, 1, nullptr, 0, 2);
    std::string why;
    std::unique_ptr<PimdalGroupView> view = makeReplicatedGroupView(rmcp.get(), pimdalBusFactory(), &why);
    ASSERT_NE(view, nullptr) << why;
    // Readiness stays negative until the view can be used. The loop polls every 10 ms and gives up
    // after 30 s, so the assertion after it tells the two exits apart.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (view->readiness(-1) < 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(view->readiness(-1), 0);
    EXPECT_EQ(view->getGroupLeaderNodeId(), kId);
    EXPECT_TRUE(view->isGroupMember(1));

    PimdalServices s;
    // Definitions only: no resource of this test is watched, so none enters the events' engine.
    TarnTestEvents events{[](const qn_resource_handle&) -> RMAgRcp* { return nullptr; }};
    // The services take plain pointers, so the view and the events must outlive their use by rmcp.
    s.group = view.get();
    s.events = &events;
    rmcp->setServices(s);
    TestRccp* rccp = initTest(rmcp.get());
    ASSERT_EQ(rmcp->startCallbackThread(), 0);
    rm_attribute_value v[2] = {};
    v[0].rm_attribute_id = kAttrName;
    v[0].rm_data_type = QN_CHAR_PTR;
    v[0].rm_value.str = const_cast<char*>("web");
    v[1].rm_attribute_id = kAttrResourceType;
    v[1].rm_data_type = QN_UINT32;
    v[1].rm_value.u32 = 1;
    RMDefineResourceResponse r;
    rmcp->getDispatcher().defineResource(kTestClassName, v, 2, nullptr, &r);
    ASSERT_TRUE(r.waitComplete(std::chrono::seconds(30)));
    cu_error_t* e = r.getError();
    EXPECT_EQ(e, nullptr);
    cu_rel_error_1(e);
    // The aggregate and its one constituent, in the node's registry.
    EXPECT_EQ(rccp->getRcpCount(), 2u);
    EXPECT_EQ(rmcp->getResourceStore().loadResources(TestClassDef).size(), 2u);
    // Reset explicitly, since scope exit would destroy in reverse order: events first, then the
    // view, and rmcp last, while it had been given pointers to both. The block also ends before
    // the namespace is left.
    rmcp.reset();
    view.reset();
  }
  corosync.leaveNamespace();
}

TEST_F(PimdalCorosync, WithoutCorosyncTheReasonIsGiven) {
  qn_cluster::PrivateCorosync corosync("pimdalnone");
  std::string error;
  ASSERT_TRUE(corosync.start(&error)) << error;
  // Starting and then stopping leaves a namespace that can still be entered but has no corosync
  // running in it.
  ASSERT_TRUE(corosync.stop(&error)) << error;
  ASSERT_TRUE(corosync.enterNamespace(&error)) << error;
  {
    PimdalRmcp rmcp(kPimdalName, 1, nullptr, 0, 2);
    std::string why;
    // Failure shows as a null view, with the explanation in the string.
    EXPECT_EQ(makeReplicatedGroupView(&rmcp, pimdalBusFactory(), &why), nullptr);
    EXPECT_FALSE(why.empty());
  }
  corosync.leaveNamespace();
}

}  // namespace
