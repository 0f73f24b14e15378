// Three global resource managers of one domain in one process, members of
// the application class's update group on the in-process bus: what one node
// defines every node holds, a change asked on a node that does not own the
// resource is sent to the owner, and what the owner commits every node sees.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cu_handle.h>
#include <moxa_gscl/GSLocalBus.h>
#include <moxa_rmf/RMDispatcher.h>
#include <moxa_rmf/RMRegistryStore.h>
#include <moxa_rmf/RMTree.h>

#include "tessaly/ActiveZenorVersion.h"
#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/ApplicationRcp.h"
#include "tessaly/ServiceIpClassDef.h"
#include "tessaly/ServiceIpRccp.h"
#include "tessaly/ServiceIpRcp.h"
#include "tessaly/TessalyDaemon.h"
#include "tessaly/TessalyMessages.h"
#include "tessaly/TessalyReplicatedVerUpd.h"
#include "tessaly/TessalyRmcp.h"
#include "tessaly_fixture.h"

namespace {

using namespace tessaly;
using namespace moxa_rmf2v;
using tessaly_test::text;
using tessaly_test::u32;

// Starts several nodes in one test process on a shared local hub, sends requests through one
// node's dispatcher, and polls the other nodes until the effect shows. Each node is built first
// and started second: starting waits for the update group, creates the class object, and opens
// command delivery last. The nodes keep separate database files under the test's temporary
// directory, so a row seen on another node has come through the group. An answer to the asker does
// not prove arrival elsewhere, so replication is awaited, not read once.
constexpr std::uint64_t kIds[] = {0, 0x2001, 0x2002, 0x2003};
constexpr auto kWait = std::chrono::seconds(30);

// The predicate is tried before the clock is looked at, so a condition that already holds returns
// without a sleep. A predicate that blocks is not cut off, since the limit is checked between
// tries.
bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The control point of node n of the domain.
std::unique_ptr<TessalyRmcp> nodeRmcp(std::uint32_t n) {
  RMNodeIdentity id;
  id.clusterName = "tygroup";
  id.nodeName = "n" + std::to_string(n);
  id.nodeNumber = n;
  id.nodeId = kIds[n];
  // Every node is told of all three, also in tests that start fewer. A lone member therefore
  // counts as 1 of 3 and lacks a majority, while two members have one.
  id.nodes = {{1, kIds[1], "n1"}, {2, kIds[2], "n2"}, {3, kIds[3], "n3"}};
  // The constructor below is not handed the identity, so each control point has to be built right
  // after its own identity is set and before the next node's replaces it.
  RMSetNodeIdentity(id);
  auto rmcp = std::make_unique<TessalyRmcp>(kTessalyName, 1, nullptr, 0, 2);
  rmcp->setActiveZenorVersion(std::make_unique<ActiveZenorVersion>(nullptr));
  return rmcp;
}

// One node's Quor.Tessalyd: its control point, registry, group and class.
struct Member {
  Member(moxa_gscl::GSLocalHub& hub, std::uint32_t n, const std::string& dir) : number(n) {
    rmcp = nodeRmcp(n);
    auto tree = std::make_shared<moxa_rmf::RMTree>(dir + "/node" + std::to_string(n) + ".db");
    group = std::make_unique<TessalyReplicatedVerUpd>(rmcp.get(), tree, hub.factory(n, 7100 + n),
                                                      &ApplicationClassDef, kApplicationGroupSuffix);
  }
  // The resets are written out because members are destroyed in reverse order of declaration,
  // which would end the group before the control point. The control point is detached first, then
  // destroyed while the group still exists.
  ~Member() {
    rmcp->setApplicationVerUpd(nullptr);
    rmcp.reset();  // the class and the store go with it
    group.reset();
  }
  // As the init thread: ready, then the class and command delivery.
  void start() {
    // Zero or more is enough here, so a node can start without waiting for the others; tests that
    // need a certain number of members wait for that count themselves.
    ASSERT_TRUE(eventually([&] { return group->readiness(-1) >= 0; }));
    group->serveClassOf(rmcp.get());
    rmcp->setApplicationVerUpd(group.get());
    rccp = new ApplicationRccp(&ApplicationClassDef, rmcp.get(), 0);
    group->answerForOwnResources(rccp);
    // Delivery starts last, so that no command arrives before the class object exists and is tied
    // to its group.
    ASSERT_EQ(rmcp->startCallbackThread(), 0);
  }
  // Gives null while the node holds no control point for the handle; the tests wait for non-null
  // after a definition and for null after a removal.
  ApplicationRcp* rcp(const qn_resource_handle& h) {
    return dynamic_cast<ApplicationRcp*>(rccp->findRcpByHandle(&h));
  }
  RMDispatcher& d() { return rmcp->getDispatcher(); }

  const std::uint32_t number;
  std::unique_ptr<TessalyRmcp> rmcp;
  std::unique_ptr<TessalyReplicatedVerUpd> group;
  ApplicationRccp* rccp = nullptr;
};

class Group : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly_group.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    makeTessalyTrace();
    moxa_rmf2v::RMInstallRegistry();
  }
  void TearDown() override {
    // Members go first, while the directory with their database files is still there. The identity
    // is then put back to its default so that the next test does not inherit the last node's.
    members_.clear();
    RMSetNodeIdentity(RMNodeIdentity{});
    unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Member& add(std::uint32_t n) {
    // Members are held by pointer so that the reference returned here stays valid when a later add
    // makes the vector grow.
    members_.push_back(std::make_unique<Member>(hub_, n, root_));
    members_.back()->start();
    return *members_.back();
  }

  // Asks member m to define application `name` for `node`; `r` answers.
  void ask(Member& m, const char* name, std::uint64_t node, RMDefineResourceResponse* r) {
    std::vector<rm_attribute_value> v = {text(kAttrName, name),
                                         arrays_.u64s(kAttrNodeIDs, {node}),
                                         u32(kAttrResourceType, 0),
                                         text(kAttrStartCommand, "/bin/true start"),
                                         text(kAttrStopCommand, "/bin/true stop"),
                                         text(kAttrMonitorCommand, "/bin/true"),
                                         text(kAttrUserName, "root")};
    m.d().defineResource(kApplicationClassName, v.data(), static_cast<std::uint32_t>(v.size()), nullptr, r);
  }

  // Asks, waits and expects success. A failure is recorded but does not end the test, as the
  // ASSERT macros cannot be used in a function that returns a value. Without an answer the handle
  // comes back zeroed.
  qn_resource_handle define(Member& m, const char* name, std::uint64_t node) {
    RMDefineResourceResponse r;
    ask(m, name, node, &r);
    EXPECT_TRUE(r.waitComplete(kWait));
    cu_error_t* e = r.getError();
    EXPECT_EQ(e, nullptr) << tessaly_test::textOfError(e);
    cu_rel_error_1(e);
    auto a = r.getAnswers();
    qn_resource_handle h = a.empty() ? qn_resource_handle{} : a[0].handle;
    RMReleaseAnswers(a);
    return h;
  }

  moxa_gscl::GSLocalHub hub_;
  std::string root_;
  tessaly_test::Arrays arrays_;
  std::vector<std::unique_ptr<Member>> members_;
};

// Three roles on three nodes keep the paths apart: node 1 asks for the definition and the removal,
// node 2 owns the resource, and node 3 asks for the change.
TEST_F(Group, ADefinitionOnOneNodeIsHeldByEveryNodeAndAChangeGoesToTheOwner) {
  Member& m1 = add(1);
  Member& m2 = add(2);
  Member& m3 = add(3);
  // Each start was content with any group size, so the group may still be growing. The definition
  // is held back until nodes 1 and 3 both count three members.
  ASSERT_TRUE(eventually([&] { return m1.group->readiness(-1) == 3 && m3.group->readiness(-1) == 3; }));

  // Defined on node 1 for node 2.
  const qn_resource_handle h = define(m1, "web", kIds[2]);
  ASSERT_EQ(cu_get_resource_node_id_1(&h), kIds[2]);
  for (Member* m : {&m1, &m2, &m3}) {
    ASSERT_TRUE(eventually([&] { return m->rcp(h) != nullptr; })) << "node " << m->number;
    EXPECT_EQ(m->rcp(h)->getName(), "web");
    EXPECT_EQ(m->rcp(h)->isLocal(), m->number == 2);
  }
  // Listed across the nodes, it is named once, by its own node.
  int listed = 0;
  for (Member* m : {&m1, &m2, &m3}) {
    RMEnumResourcesResponse e;
    m->d().enumerateResources(kApplicationClassName, nullptr, &e);
    ASSERT_TRUE(e.waitComplete(kWait));
    for (const qn_resource_handle& x : e.getHandles()) {
      EXPECT_EQ(m->number, 2u);
      // The comparison gives 0 for equal handles. Nodes 1 and 3 hold the resource but list
      // nothing, so the sum over the nodes is 0 + 1 + 0 = 1.
      listed += cu_rsrcs_compare_1(&x, &h) == 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(listed, 1);

  // A change asked on node 3 is sent to node 2, which checks and commits
  // it for every node.
  const rm_attribute_value change[] = {text(kAttrMonitorCommand, "/bin/true again")};
  RMAttributeIdResponse asked;
  // Node 3 answers with the owner's id, and it is the caller that then repeats the same request at
  // that node.
  m3.d().setResourceAttributes(&h, change, 1, &asked);
  ASSERT_TRUE(asked.waitComplete(kWait));
  ASSERT_TRUE(asked.isRedirected());
  ASSERT_EQ(asked.getRedirectNodeId(), kIds[2]);
  RMAttributeIdResponse owner;
  m2.d().setResourceAttributes(&h, change, 1, &owner);
  ASSERT_TRUE(owner.waitComplete(kWait));
  EXPECT_FALSE(owner.isRedirected());
  auto answers = owner.getAnswers();
  for (const auto& a : answers) EXPECT_EQ(a.error, nullptr) << tessaly_test::textOfError(a.error);
  RMReleaseAnswers(answers);
  for (Member* m : {&m1, &m2, &m3}) {
    RMStoredResource row;
    ASSERT_TRUE(eventually([&] {
      if (!m->rmcp->getResourceStore(ApplicationClassDef).readResource(ApplicationClassDef, h, row))
        return false;
      // The row was there before the change, with the old command, so its presence proves nothing
      // and the value is compared. The type is checked before the string member is read.
      const rm_attribute_value* v = row.values.find(kAttrMonitorCommand);
      return v != nullptr && v->rm_data_type == QN_CHAR_PTR &&
             std::string(v->rm_value.str) == "/bin/true again";
    })) << "node "
        << m->number;
  }
  // The owner's control point took the new command.
  EXPECT_EQ(m2.rcp(h)->snapshot().monitorCommand, "/bin/true again");

  // A removal on node 1 reaches every node.
  RMUndefineResourcesResponse u;
  // Node 1 does not own the resource either, yet unlike the change above the removal needs no
  // second request to node 2.
  m1.d().undefineResources(kApplicationClassName, &h, 1, nullptr, &u);
  ASSERT_TRUE(u.waitComplete(kWait));
  for (Member* m : {&m1, &m2, &m3})
    EXPECT_TRUE(eventually([&] { return m->rcp(h) == nullptr; })) << "node " << m->number;
}

// Alone in a domain of three, a member refuses a definition for want of a
// majority: the caller reads that reason as the class's own message, not as
// an unexpected error.
TEST_F(Group, AMemberWithoutAMajorityRefusesADefinitionSayingNoQuorum) {
  Member& m1 = add(1);
  RMDefineResourceResponse r;
  // Asked directly, because define would report the expected error as a failure. The member could
  // start alone; it is the change that needs 2 of 3.
  ask(m1, "alone", kIds[1], &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  cu_error_t* e = r.getError();
  ASSERT_NE(e, nullptr);
  const std::string said = tessaly_test::textOfError(e);
  // A reverse search from position 0 can match only at the start, so this tests that the text
  // begins with the message.
  EXPECT_EQ(said.rfind("2661-069 The change was not made: no quorum: 1 of the domain's 3 nodes", 0), 0u)
      << said;
  EXPECT_EQ(said.find("unexpected"), std::string::npos) << said;
  EXPECT_EQ(e->cu_error_id, kErrIdNoQuorum);
  cu_rel_error_1(e);
  auto answers = r.getAnswers();
  RMReleaseAnswers(answers);
}

// (Two of the domain's three: a change needs a majority in the group.)
TEST_F(Group, AMemberThatJoinsLaterTakesTheDefinitions) {
  Member& m1 = add(1);
  add(2);
  // Without the second member node 1 would refuse the definition, as the lone member does above.
  ASSERT_TRUE(eventually([&] { return m1.group->readiness(-1) == 2; }));
  const qn_resource_handle h = define(m1, "db", kIds[1]);
  // Node 3 starts with a new database after the definition was answered, so it can hold the
  // resource only by catching up as it joins.
  Member& m3 = add(3);
  ASSERT_TRUE(eventually([&] { return m3.rcp(h) != nullptr; }));
  EXPECT_EQ(m3.rcp(h)->getName(), "db");
  EXPECT_FALSE(m3.rcp(h)->isLocal());
}

// Both classes of a node, each in its update group as the daemon makes
// them: one process (one bus address), one store per class.
struct BothClasses {
  BothClasses(moxa_gscl::GSLocalHub& hub, std::uint32_t n, const std::string& dir) : number(n) {
    rmcp = nodeRmcp(n);
    auto tree = std::make_shared<moxa_rmf::RMTree>(dir + "/both" + std::to_string(n) + ".db");
    appl = std::make_unique<TessalyReplicatedVerUpd>(rmcp.get(), tree, hub.factory(n, 7200 + n),
                                                     &ApplicationClassDef, kApplicationGroupSuffix);
    // Same node number, address and tree as the group above, with 7201 as the address for node 1;
    // the class definition and the group suffix keep the two apart.
    ip = std::make_unique<TessalyReplicatedVerUpd>(rmcp.get(), tree, hub.factory(n, 7200 + n),
                                                   &ServiceIPClassDef, kServiceIPGroupSuffix);
  }
  // Same order as in Member and for the same reason. Only the application group was set through
  // setApplicationVerUpd, so only that one is detached.
  ~BothClasses() {
    rmcp->setApplicationVerUpd(nullptr);
    rmcp.reset();
    appl.reset();
    ip.reset();
  }
  void start() {
    ASSERT_TRUE(eventually([&] { return appl->readiness(-1) >= 0 && ip->readiness(-1) >= 0; }));
    appl->serveClassOf(rmcp.get());
    ip->serveClassOf(rmcp.get());
    rmcp->setApplicationVerUpd(appl.get());
    applRccp = new ApplicationRccp(&ApplicationClassDef, rmcp.get(), 0);
    appl->answerForOwnResources(applRccp);
    ServiceIpRccp::initStaticData();
    ipRccp = new ServiceIpRccp(&ServiceIPClassDef, rmcp.get(), 0);
    ip->answerForOwnResources(ipRccp);
    ASSERT_EQ(rmcp->startCallbackThread(), 0);
  }
  RMDispatcher& d() { return rmcp->getDispatcher(); }

  const std::uint32_t number;
  std::unique_ptr<TessalyRmcp> rmcp;
  std::unique_ptr<TessalyReplicatedVerUpd> appl, ip;
  ApplicationRccp* applRccp = nullptr;
  ServiceIpRccp* ipRccp = nullptr;
};

TEST_F(Group, BothClassesOfANodeReplicateTheirDefinitionsEachInItsOwnGroup) {
  std::vector<std::unique_ptr<BothClasses>> nodes;
  for (std::uint32_t n = 1; n <= 2; ++n) {
    nodes.push_back(std::make_unique<BothClasses>(hub_, n, root_));
    nodes.back()->start();
  }
  BothClasses& m1 = *nodes[0];
  BothClasses& m2 = *nodes[1];
  // Membership is counted per group, so both counts are awaited; two of three nodes give each
  // group its majority.
  ASSERT_TRUE(eventually([&] { return m1.appl->readiness(-1) == 2 && m1.ip->readiness(-1) == 2; }));

  // An application and a service address, both defined on node 1 for
  // node 2.
  std::vector<rm_attribute_value> app = {text(kAttrName, "web"),
                                         arrays_.u64s(kAttrNodeIDs, {kIds[2]}),
                                         u32(kAttrResourceType, 0),
                                         text(kAttrStartCommand, "/bin/true start"),
                                         text(kAttrStopCommand, "/bin/true stop"),
                                         text(kAttrMonitorCommand, "/bin/true"),
                                         text(kAttrUserName, "root")};
  std::vector<rm_attribute_value> ipv = {text(kIpAttrName, "vip"), arrays_.u64s(kIpAttrNodeIDs, {kIds[2]}),
                                         u32(kIpAttrResourceType, 0), text(kIpAttrIPAddress, "192.0.2.50"),
                                         text(kIpAttrNetMask, "255.255.255.0")};
  qn_resource_handle handles[2]{};
  const char* classes[2] = {kApplicationClassName, kServiceIPClassName};
  std::vector<rm_attribute_value>* values[2] = {&app, &ipv};
  for (int c = 0; c < 2; ++c) {
    RMDefineResourceResponse r;
    m1.d().defineResource(classes[c], values[c]->data(), static_cast<std::uint32_t>(values[c]->size()),
                          nullptr, &r);
    ASSERT_TRUE(r.waitComplete(kWait));
    cu_error_t* e = r.getError();
    EXPECT_EQ(e, nullptr) << classes[c] << ": " << tessaly_test::textOfError(e);
    cu_rel_error_1(e);
    auto a = r.getAnswers();
    if (!a.empty()) handles[c] = a[0].handle;
    RMReleaseAnswers(a);
  }
  // Each node holds each row in its own class's store.
  for (BothClasses* m : {&m1, &m2}) {
    RMStoredResource row;
    EXPECT_TRUE(eventually([&] {
      return m->rmcp->getResourceStore(ApplicationClassDef)
          .readResource(ApplicationClassDef, handles[0], row);
    })) << "node "
        << m->number;
    EXPECT_TRUE(eventually([&] {
      return m->rmcp->getResourceStore(ServiceIPClassDef).readResource(ServiceIPClassDef, handles[1], row);
    })) << "node "
        << m->number;
    // A row in the store does not by itself show that the class has built its control point, so
    // that is awaited separately.
    EXPECT_TRUE(eventually([&] { return m->applRccp->findRcpByHandle(&handles[0]) != nullptr; }));
    EXPECT_TRUE(eventually([&] { return m->ipRccp->findRcpByHandle(&handles[1]) != nullptr; }));
  }
}

}  // namespace
