// Three test resource managers of one domain in one process, members of the
// class's update group on the in-process bus: what one node defines, every
// node knows, and all agree on the leader.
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
#include <moxa_rmf/RMErrors.h>
#include <moxa_rmf/RMRegistryStore.h>
#include <moxa_rmf/RMTree.h>
#include <moxa_rmf/ResourceManagerLink.h>

#include "pimdal/PimdalGroup.h"
#include "pimdal/PimdalMessages.h"
#include "pimdal/PimdalRmcp.h"
#include "pimdal/TestClassDef.h"
#include "pimdal/TestRccp.h"
#include "pimdal/TestRcp.h"
#include "pimdal_tarn_events.h"

namespace {

using namespace pimdal;
using namespace moxa_rmf2v;
using pimdal_test::TarnTestEvents;

constexpr std::uint64_t kIds[] = {0, 0x2001, 0x2002, 0x2003};
constexpr auto kWait = std::chrono::seconds(30);

bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One node's Quor.Pimdald: its control point, registry, group and class.
struct Member {
  Member(moxa_gscl::GSLocalHub& hub, std::uint32_t n, const std::string& dir) : number(n) {
    RMNodeIdentity id;
    id.clusterName = "groupdom";
    id.nodeName = "n" + std::to_string(n);
    id.nodeNumber = n;
    id.nodeId = kIds[n];
    id.nodes = {{1, kIds[1], "n1"}, {2, kIds[2], "n2"}, {3, kIds[3], "n3"}};
    RMSetNodeIdentity(id);
    rmcp = std::make_unique<PimdalRmcp>(kPimdalName, 1, nullptr, 0, 2);
    tree = std::make_shared<moxa_rmf::RMTree>(dir + "/node" + std::to_string(n) + ".db");
    group = std::make_unique<PimdalReplicatedGroup>(rmcp.get(), tree, hub.factory(n, 7000 + n));
  }
  ~Member() {
    rmcp.reset();  // the class and the store go with it
    group.reset();
  }
  // As the init thread: ready, then the class and command delivery.
  void start() {
    ASSERT_TRUE(eventually([&] { return group->readiness(-1) >= 0; }));
    rmcp->setResourceStore(group->replicatedStore());
    PimdalServices s;
    s.group = group.get();
    s.events = &events;
    rmcp->setServices(s);
    rccp = initTest(rmcp.get());
    rmcp->setEventSink(&events);
    group->answerForOwnResources(rccp);
    ASSERT_EQ(rmcp->startCallbackThread(), 0);
  }
  TestRcp* rcp(const qn_resource_handle& h) { return dynamic_cast<TestRcp*>(rccp->findRcpByHandle(&h)); }

  const std::uint32_t number;
  TarnTestEvents events{[this](const qn_resource_handle& h) { return rcp(h); }};
  std::unique_ptr<PimdalRmcp> rmcp;
  std::unique_ptr<PimdalReplicatedGroup> group;
  std::shared_ptr<moxa_rmf::RMTree> tree;
  TestRccp* rccp = nullptr;
};

class Group : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pimdal_group.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    makePimdalTrace();
  }
  void TearDown() override {
    members_.clear();
    RMSetNodeIdentity(RMNodeIdentity{});
    unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Member& add(std::uint32_t n) {
    members_.push_back(std::make_unique<Member>(hub_, n, root_));
    members_.back()->start();
    return *members_.back();
  }

  // Asks `m` to define `name` of ResourceType `type`; `r` gets the answer.
  void ask(Member& m, const char* name, std::uint32_t type, RMDefineResourceResponse* r) {
    rm_attribute_value v[2] = {};
    v[0].rm_attribute_id = kAttrName;
    v[0].rm_data_type = QN_CHAR_PTR;
    v[0].rm_value.str = const_cast<char*>(name);
    v[1].rm_attribute_id = kAttrResourceType;
    v[1].rm_data_type = QN_UINT32;
    v[1].rm_value.u32 = type;
    m.rmcp->getDispatcher().defineResource(kTestClassName, v, 2, nullptr, r);
    EXPECT_TRUE(r->waitComplete(kWait));
  }
  qn_resource_handle define(Member& m, const char* name, std::uint32_t type) {
    RMDefineResourceResponse r;
    ask(m, name, type, &r);
    cu_error_t* e = r.getError();
    EXPECT_EQ(e, nullptr);
    cu_rel_error_1(e);
    auto a = r.getAnswers();
    qn_resource_handle h = a.empty() ? qn_resource_handle{} : a[0].handle;
    RMReleaseAnswers(a);
    return h;
  }

  // Runs one online or offline; whether it was refused.
  bool refused(const std::function<void(RMSimpleResponse*)>& run) {
    RMSimpleResponse r;
    run(&r);
    EXPECT_TRUE(r.waitComplete(kWait));
    cu_error_t* e = r.getError();
    const bool no = e != nullptr;
    cu_rel_error_1(e);
    return no;
  }

  // Runs one command that is to be refused; the node the refusal names
  // for moxad to send it to (0: none), or -1 when it was not refused.
  long refusalNode(const std::function<void(RMSimpleResponse*)>& run) {
    RMSimpleResponse r;
    run(&r);
    EXPECT_TRUE(r.waitComplete(kWait));
    cu_error_t* e = r.getError();
    const long node = e == nullptr ? -1 : static_cast<long>(tarn::RMRunsOnNode(e));
    cu_rel_error_1(e);
    return node;
  }

  moxa_gscl::GSLocalHub hub_;
  std::string root_;
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(Group, ADefinitionOnOneNodeIsKnownOnAll) {
  Member& m1 = add(1);
  Member& m2 = add(2);
  Member& m3 = add(3);
  ASSERT_TRUE(eventually([&] { return m1.group->readiness(-1) == 3 && m3.group->readiness(-1) == 3; }));

  const qn_resource_handle agg = define(m2, "web", 1);
  const std::vector<qn_resource_handle> cs = m2.rccp->findConstituents(agg);
  ASSERT_EQ(cs.size(), 3u);
  for (Member* m : {&m1, &m2, &m3}) {
    ASSERT_TRUE(eventually([&] { return m->rccp->getRcpCount() == 4; })) << "node " << m->number;
    ASSERT_NE(m->rcp(agg), nullptr);
    EXPECT_EQ(m->rcp(agg)->getResourceType(), 1u);
    for (const qn_resource_handle& c : cs) {
      ASSERT_NE(m->rcp(c), nullptr);
      // Each node's own constituent is the local one.
      EXPECT_EQ(m->rcp(c)->isLocal(), cu_get_resource_node_id_1(&c) == kIds[m->number]);
    }
  }

  // Listed across the nodes, each resource is named once: a fixed one by
  // its node, the aggregate by the leader.
  std::vector<qn_resource_handle> all;
  for (Member* m : {&m1, &m2, &m3}) {
    RMEnumResourcesResponse e;
    m->rmcp->getDispatcher().enumerateResources(kTestClassName, nullptr, &e);
    ASSERT_TRUE(e.waitComplete(kWait));
    for (const qn_resource_handle& h : e.getHandles()) {
      all.push_back(h);
      if (cu_rsrc_is_fixed_1(&h) != 0)
        EXPECT_EQ(cu_get_resource_node_id_1(&h), kIds[m->number]);
      else
        EXPECT_EQ(m->group->getGroupLeaderNodeId(), kIds[m->number]);
    }
  }
  EXPECT_EQ(all.size(), 4u);
  // Every node names the same owner of the aggregate, the leader, which
  // moxad goes by when two nodes answer for it; a constituent's owner is
  // its node, named by that node.
  const std::uint64_t leaderId = m1.group->getGroupLeaderNodeId();
  std::uint32_t leader = 0;
  for (std::uint32_t n = 1; n <= 3; ++n) leader = kIds[n] == leaderId ? n : leader;
  ASSERT_NE(leader, 0u);
  for (Member* m : {&m1, &m2, &m3}) {
    EXPECT_EQ(m->rccp->ownerNodeOf(agg), leader) << "node " << m->number;
    for (const qn_resource_handle& c : cs) {
      const bool mine = cu_get_resource_node_id_1(&c) == kIds[m->number];
      EXPECT_EQ(m->rccp->ownerNodeOf(c), mine ? m->number : 0u) << "node " << m->number;
    }
  }

  // Removed on another node: gone everywhere.
  RMUndefineResourcesResponse r;
  m3.rmcp->getDispatcher().undefineResources(kTestClassName, &agg, 1, nullptr, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  for (Member* m : {&m1, &m2, &m3})
    EXPECT_TRUE(eventually([&] { return m->rccp->getRcpCount() == 0; })) << "node " << m->number;
}

TEST_F(Group, TheLeaderIsTheSameForAll) {
  Member& m1 = add(1);
  Member& m2 = add(2);
  Member& m3 = add(3);
  ASSERT_TRUE(eventually([&] {
    return m1.group->readiness(-1) == 3 && m2.group->readiness(-1) == 3 && m3.group->readiness(-1) == 3;
  }));
  const std::uint64_t leader = m1.group->getGroupLeaderNodeId();
  EXPECT_TRUE(leader == kIds[1] || leader == kIds[2] || leader == kIds[3]) << leader;
  for (Member* m : {&m2, &m3}) EXPECT_EQ(m->group->getGroupLeaderNodeId(), leader);
  for (std::uint32_t n = 1; n <= 3; ++n) EXPECT_TRUE(m2.group->isGroupMember(n)) << n;
  EXPECT_FALSE(m2.group->isGroupMember(4));
}

TEST_F(Group, ANodeThatJoinsLaterFindsWhatWasDefined) {
  Member& m1 = add(1);
  Member& m2 = add(2);
  const qn_resource_handle fixed = define(m1, "db", 0);
  ASSERT_TRUE(eventually([&] { return m2.rcp(fixed) != nullptr; }));
  Member& m3 = add(3);
  ASSERT_NE(m3.rcp(fixed), nullptr);
  EXPECT_EQ(m3.rccp->getRcpCount(), 1u);
}

// The manager that joined first (the leader, which runs the aggregates)
// goes away: the next leader takes the aggregate over in the state it was
// left in and answers for it; online or offline on a node out of the
// group is refused, never answered as done.
TEST_F(Group, AnAggregateKeepsItsStateWhenItsOwnerGoes) {
  add(1);
  Member& m2 = add(2);
  Member& m3 = add(3);
  ASSERT_TRUE(
      eventually([&] { return m3.group->readiness(-1) == 3 && members_[0]->group->leadsAggregates(); }));
  const qn_resource_handle agg = define(*members_[0], "web", 1);
  ASSERT_TRUE(eventually([&] { return m2.rcp(agg) != nullptr && m3.rcp(agg) != nullptr; }));
  EXPECT_FALSE(refused(
      [&](RMSimpleResponse* r) { members_[0]->rmcp->getDispatcher().online(&agg, nullptr, 0, nullptr, r); }));
  ASSERT_TRUE(eventually([&] { return members_[0]->rcp(agg)->getOpState() == TARN_OPSTATE_ONLINE; }));
  // The state reached every member's table; then the leader's manager dies.
  ASSERT_TRUE(eventually([&] {
    RMStoredResource row;
    return RMRegistryResourceStore(m3.tree.get()).readResource(AggregateStateDef, agg, row) &&
           row.values.find(kStateAttrOpState) != nullptr &&
           row.values.find(kStateAttrOpState)->rm_value.u32 == TARN_OPSTATE_ONLINE;
  }));
  hub_.kill(1, 7001);
  members_.erase(members_.begin());
  ASSERT_TRUE(eventually([&] { return m2.group->leadsAggregates(); }));
  EXPECT_FALSE(m3.group->leadsAggregates());
  EXPECT_TRUE(eventually([&] { return m2.rcp(agg)->getOpState() == TARN_OPSTATE_ONLINE; }));
  EXPECT_TRUE(eventually([&] { return m2.events.defined(agg); }));
  EXPECT_FALSE(refused([&](RMSimpleResponse* r) { m2.rmcp->getDispatcher().offline(&agg, 0, nullptr, r); }));
  EXPECT_TRUE(eventually([&] { return m2.rcp(agg)->getOpState() == TARN_OPSTATE_OFFLINE; }));
  // A node out of the group cannot act for it: refused, not answered as done.
  hub_.kill(3, 7003);
  ASSERT_TRUE(eventually([&] { return m3.group->readiness(-1) < 0; }));
  EXPECT_TRUE(
      refused([&](RMSimpleResponse* r) { m3.rmcp->getDispatcher().online(&agg, nullptr, 0, nullptr, r); }));
  EXPECT_TRUE(refused([&](RMSimpleResponse* r) { m3.rmcp->getDispatcher().reset(&agg, nullptr, r); }));
  EXPECT_EQ(m3.rcp(agg)->getOpState(), TARN_OPSTATE_OFFLINE);
}

// A member that does not lead cannot act for an aggregate either: its
// copy is not the one listed and its state is not kept, so its online and
// offline are refused (they were answered as accepted and changed nothing
// that anyone saw); the leader's go on.
TEST_F(Group, AMemberThatDoesNotLeadRefusesAnAggregatesOnlineOfflineAndReset) {
  Member& m1 = add(1);
  Member& m2 = add(2);
  add(3);
  ASSERT_TRUE(eventually([&] { return m2.group->readiness(-1) == 3 && m1.group->leadsAggregates(); }));
  const qn_resource_handle agg = define(m2, "web", 1);
  ASSERT_TRUE(eventually([&] { return m1.rcp(agg) != nullptr && m2.rcp(agg) != nullptr; }));
  // Each refusal names the leader's node, where moxad sends the command.
  EXPECT_EQ(refusalNode(
                [&](RMSimpleResponse* r) { m2.rmcp->getDispatcher().online(&agg, nullptr, 0, nullptr, r); }),
            1);
  EXPECT_EQ(refusalNode([&](RMSimpleResponse* r) { m2.rmcp->getDispatcher().offline(&agg, 0, nullptr, r); }),
            1);
  EXPECT_EQ(refusalNode([&](RMSimpleResponse* r) { m2.rmcp->getDispatcher().reset(&agg, nullptr, r); }), 1);
  EXPECT_EQ(m2.rcp(agg)->getOpState(), TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(m1.rcp(agg)->getOpState(), TARN_OPSTATE_OFFLINE);
  EXPECT_FALSE(
      refused([&](RMSimpleResponse* r) { m1.rmcp->getDispatcher().online(&agg, nullptr, 0, nullptr, r); }));
  EXPECT_TRUE(eventually([&] { return m1.rcp(agg)->getOpState() == TARN_OPSTATE_ONLINE; }));
}

}  // namespace

namespace {

// A member of the group whose class is not yet on its node's Tarn server
// serves no command asked on that node (moxad sends them elsewhere), so
// its status does not say it serves until it is linked: an administrator
// or a test that waits for "serves" then finds the class served here.
TEST_F(Group, TheStatusSaysItServesOnlyOnceLinkedToItsTarnServer) {
  Member& m1 = add(1);
  const std::string before = m1.group->statusText();
  EXPECT_NE(before.find("cannot serve Quor.Test yet"), std::string::npos) << before;
  EXPECT_EQ(before.find(" members, leader node"), std::string::npos) << before;
  struct Linked : PimdalLink {};
  m1.rmcp->setLink(std::make_unique<Linked>());
  const std::string after = m1.group->statusText();
  EXPECT_NE(after.find("serves Quor.Test: member of the group"), std::string::npos) << after;
  EXPECT_NE(after.find("with 1 members, leader node 1"), std::string::npos) << after;
  m1.rmcp->setLink(nullptr);
}

// Alone in a domain of three, a manager answers what it holds but takes no
// change: a definition is refused with the reason (it would be dropped once
// the others' group, which may have committed changes of its own, took it
// back), and its status says so. With a second member it takes changes.
TEST_F(Group, AManagerWithoutAMajorityRefusesChangesAndSaysWhy) {
  Member& m1 = add(1);
  struct Linked : PimdalLink {};
  m1.rmcp->setLink(std::make_unique<Linked>());
  const std::string status = m1.group->statusText();
  EXPECT_NE(status.find("with 1 members, leader node 1; changes are refused: no quorum (a change needs 2 "
                        "of the domain's 3 nodes in the group)"),
            std::string::npos)
      << status;
  RMDefineResourceResponse r;
  ask(m1, "alone", 0, &r);
  cu_error_t* e = r.getError();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(moxa_rmf::RMErrorText(e).find("no quorum: 1 of the domain's 3 nodes are members of the group "
                                          "\"Quor.Test-Test\"; a change needs 2"),
            std::string::npos)
      << moxa_rmf::RMErrorText(e);
  // The refusal is the class's own answer, not an unexpected error.
  EXPECT_EQ(moxa_rmf::RMErrorText(e).rfind("2662-026 The change was not made: no quorum: ", 0), 0u)
      << moxa_rmf::RMErrorText(e);
  EXPECT_EQ(e->cu_error_id, kErrIdNoQuorum);
  cu_rel_error_1(e);
  EXPECT_EQ(m1.rccp->getRcpCount(), 0u);
  Member& m2 = add(2);
  ASSERT_TRUE(eventually([&] { return m1.group->readiness(-1) == 2; }));
  const qn_resource_handle h = define(m1, "together", 0);
  EXPECT_TRUE(eventually([&] { return m2.rcp(h) != nullptr; }));
  EXPECT_EQ(m1.group->statusText().find("refused"), std::string::npos) << m1.group->statusText();
  m1.rmcp->setLink(nullptr);
}

TEST_F(Group, WithoutGroupServicesThereIsNoReplicatedView) {
  RMNodeIdentity id;
  id.clusterName = "groupdom";
  id.nodeNumber = 1;
  id.nodeId = kIds[1];
  id.nodes = {{1, kIds[1], "n1"}};
  RMSetNodeIdentity(id);
  PimdalRmcp rmcp(kPimdalName, 1, nullptr, 0, 2);
  std::string why;
  // A transport that is not there, and a program built without one.
  const moxa_gscl::GSBusFactory none = [](const std::string&) { return std::unique_ptr<moxa_gscl::GSBus>(); };
  EXPECT_EQ(makeReplicatedGroupView(&rmcp, none, &why), nullptr);
  EXPECT_FALSE(why.empty());
  why.clear();
  EXPECT_EQ(makeReplicatedGroupView(&rmcp, nullptr, &why), nullptr);
  EXPECT_FALSE(why.empty());
}

}  // namespace
