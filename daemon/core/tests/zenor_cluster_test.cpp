// The core object in the cluster: quorum counts and states, joins and
// leaves of nodes with the start-up delay, the default objects and the
// core's pauses as timers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"
#include "morvane/shell/WorkOwner.h"
#include "morvane/core/ZENOR.h"
#include "qn_test/case_print.h"

namespace {

class MemberProvider : public Provider {
 public:
  int getMemberCt() const override { return members.load(); }
  std::atomic<int> members{0};
};

class RecordingQueue : public WEXAQ {
 public:
  void enqueue(WorkBlock* work, bool) override {
    if (work == nullptr) return;
    std::lock_guard<std::mutex> g(m);
    queued.push_back(work->getReason());
    if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(work);
  }
  int count(int selector) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (int q : queued) n += q == selector;
    return n;
  }
  std::mutex m;
  std::vector<int> queued;
};

class TimerRecorder : public UpdCtl {
 public:
  TimeBlock* newResTime(int seconds, WorkOwner* owner) override {
    TimeBlock* t = UpdCtl::newResTime(seconds, owner);
    std::lock_guard<std::mutex> g(m);
    timers.push_back(t);
    return t;
  }
  std::mutex m;
  std::vector<TimeBlock*> timers;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zenor_cluster_XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("QN_ROOT", dir_.c_str(), 1);
    gpUpdCtl = &pools_;
    gpWEXAQ = &queue_;
    ZENOR::setProviderFactory([](ZENOR*) -> Provider* { return new MemberProvider(); });
    core_ = new ZENOR(nullptr);
    gpZENOR.store(core_);
  }
  void TearDown() override {
    delete core_;
    ZENOR::setProviderFactory(nullptr);
    gpWEXAQ = nullptr;
    gpUpdCtl = nullptr;
    unsetenv("QN_ROOT");
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  MemberProvider& provider() { return *static_cast<MemberProvider*>(core_->getProvider()); }

  std::string dir_;
  TimerRecorder pools_;
  RecordingQueue queue_;
  ZENOR* core_ = nullptr;
};

struct QuorumCase {
  const char* name;
  std::uint32_t type;
  int nodes;
  int quorum, startup;
};

void PrintTo(const QuorumCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "type", c.type, "nodes", c.nodes, "quorum", c.quorum, "startup",
                       c.startup);
}

class QuorumCounts : public ClusterTest, public ::testing::WithParamInterface<QuorumCase> {};

TEST_P(QuorumCounts, FromTypeAndNodeCount) {
  const QuorumCase& c = GetParam();
  core_->setQuorumCt(7);
  core_->setStartupQuorumCt(7);
  core_->setQuorumType(c.type);
  core_->setNodeCnt(c.nodes);
  core_->setQuorumCounts();
  EXPECT_EQ(core_->getQuorumCt(), c.quorum);
  EXPECT_EQ(core_->getStartupQuorumCt(), c.startup);
}

INSTANTIATE_TEST_SUITE_P(Core, QuorumCounts,
                         ::testing::Values(QuorumCase{"one", NORMAL_MODE, 1, 1, 1},
                                           QuorumCase{"two", NORMAL_MODE, 2, 2, 1},
                                           QuorumCase{"four", NORMAL_MODE, 4, 3, 1},
                                           QuorumCase{"fiveQuick", QUICK_STARTUP_MODE, 5, 3, 1},
                                           QuorumCase{"olvex", OLVEX_MODE, 4, 1, 1},
                                           QuorumCase{"braskKeeps", BRASK_MODE, 4, 7, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClusterTest, QuorumStatesSetTheFlagsOtherValuesAreIgnored) {
  core_->updateQuorumState(HAS_QUORUM);
  EXPECT_TRUE(core_->isInQuorum());
  core_->updateQuorumState(PENDING_QUORUM);
  EXPECT_FALSE(core_->isInQuorum());
  EXPECT_TRUE(core_->isInPendingQuorum());
  core_->updateQuorumState(3);
  EXPECT_TRUE(core_->isInPendingQuorum());
  EXPECT_EQ(queue_.count(SET_QUORUM), 2);
  core_->updateQuorumState(NO_QUORUM);
  EXPECT_FALSE(core_->isInPendingQuorum());
  EXPECT_EQ(queue_.count(SET_QUORUM), 3);
}

TEST_F(ClusterTest, StaleLeaveKeepsTheQuorumAFreshOneMakesItPending) {
  core_->setMaster(true);
  struct timespec before = qn::clock().wallTimespec();
  before.tv_sec -= 10;
  core_->updateQuorumState(HAS_QUORUM);
  core_->nodeLeave(&before);
  EXPECT_TRUE(core_->isInQuorum());
  core_->nodeLeave(nullptr);
  EXPECT_FALSE(core_->isInQuorum());
  EXPECT_TRUE(core_->isInPendingQuorum());
}

// A master alone of three after a split: its group is below the quorum
// count before the domain has said anything. The engine hears the loss at
// once, and a read of the domain answering with its view from before the
// split does not give the quorum back; only the domain's event does.
TEST_F(ClusterTest, AMasterWhoseGroupFallsBelowItsQuorumCountStartsNothingUntilTheDomainDecides) {
  core_->setMaster(true);
  core_->setStarted(true);
  core_->setNodeCnt(3);
  provider().members = 3;
  core_->setInConfigQuorum(true);
  core_->updateQuorumState(HAS_QUORUM);
  const int told = queue_.count(SET_QUORUM);
  provider().members = 1;
  core_->setInConfigQuorum(false);
  EXPECT_FALSE(core_->isInQuorum());
  EXPECT_TRUE(core_->isInPendingQuorum());
  EXPECT_EQ(queue_.count(SET_QUORUM), told + 1);
  EXPECT_FALSE(core_->readQuorumState(HAS_QUORUM));
  EXPECT_FALSE(core_->isInQuorum());
  EXPECT_TRUE(core_->readQuorumState(NO_QUORUM));
  EXPECT_FALSE(core_->isInPendingQuorum());
  EXPECT_FALSE(core_->readQuorumState(HAS_QUORUM));
  EXPECT_FALSE(core_->isInQuorum());
  // The domain's event: this side won (a tie broken its way).
  core_->updateQuorumState(HAS_QUORUM);
  EXPECT_TRUE(core_->isInQuorum());
  EXPECT_TRUE(core_->readQuorumState(HAS_QUORUM));
}

struct GroupQuorumCase {
  const char* name;
  bool master;
  int nodes, left;  // the domain's nodes, the members left in the group
  bool whole;       // the group back at its quorum count before the read
  bool inQuorumAfterLoss, inQuorumAfterRead;
};

void PrintTo(const GroupQuorumCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "master", c.master, "nodes", c.nodes, "left", c.left, "whole",
                       c.whole, "inQuorumAfterLoss", c.inQuorumAfterLoss, "inQuorumAfterRead",
                       c.inQuorumAfterRead);
}

class GroupQuorum : public ClusterTest, public ::testing::WithParamInterface<GroupQuorumCase> {};

TEST_P(GroupQuorum, TheDomainsQuorumHoldsUnlessTheMastersGroupIsAMinority) {
  const GroupQuorumCase& c = GetParam();
  core_->setMaster(c.master);
  core_->setStarted(true);
  core_->setNodeCnt(c.nodes);
  provider().members = c.nodes;
  core_->setInConfigQuorum(true);
  core_->updateQuorumState(HAS_QUORUM);
  provider().members = c.left;
  core_->setInConfigQuorum(false);
  EXPECT_EQ(core_->isInQuorum(), c.inQuorumAfterLoss);
  if (c.whole) {
    provider().members = c.nodes;
    core_->setInConfigQuorum(true);
    EXPECT_TRUE(core_->isInQuorum());
  }
  core_->readQuorumState(HAS_QUORUM);
  EXPECT_EQ(core_->isInQuorum(), c.inQuorumAfterRead);
}

INSTANTIATE_TEST_SUITE_P(
    Core, GroupQuorum,
    ::testing::Values(GroupQuorumCase{"masterAloneOfThree", true, 3, 1, false, false, false},
                      GroupQuorumCase{"masterWholeAgain", true, 3, 1, true, false, true},
                      GroupQuorumCase{"masterTwoOfFive", true, 5, 2, false, false, false},
                      // a tie is the domain's to break
                      GroupQuorumCase{"masterOneOfTwo", true, 2, 1, false, true, true},
                      GroupQuorumCase{"memberAloneOfThree", false, 3, 1, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Three nodes, quorum 2: the delay starts with the second member and ends
// early once every node is here.
TEST_F(ClusterTest, StartupDelayStartsAtQuorumAndEndsWhenEveryNodeIsHere) {
  core_->setMaster(true);
  core_->setNodeCnt(3);
  core_->setQuorumCounts();
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 1; i <= 3; ++i) nodes.push_back(std::make_unique<Node>("n", i, 100 + i, nullptr, false, 1));
  provider().members = 1;
  nodes[0]->nodeJoin();
  EXPECT_FALSE(core_->isInSDT());
  provider().members = 2;
  nodes[1]->nodeJoin();
  EXPECT_TRUE(core_->isInSDT());
  EXPECT_EQ(core_->getInCluster(), 0u);
  provider().members = 3;
  nodes[2]->nodeJoin();
  EXPECT_FALSE(core_->isInSDT());
  for (int i = 0; i < 2000 && core_->getInCluster() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(core_->getInCluster(), 1u);
  for (auto& n : nodes) n->nodeLeave();
}

TEST_F(ClusterTest, NonMasterCountsNothing) {
  core_->setNodeCnt(1);
  core_->setQuorumCounts();
  provider().members = 1;
  core_->nodeJoin();
  EXPECT_FALSE(core_->isInSDT());
  EXPECT_EQ(queue_.count(REPORT_STATE), 0);
}

// A join after a pause waits on the timer list, not on the worker.
TEST_F(ClusterTest, JoinPauseIsATimer) {
  WorkBlock w;
  w.init(core_, ZENOR::kWorkJoin);
  w.parm.ms = 20;
  core_->doWork(&w);
  EXPECT_EQ(core_->getJoinCount(), 0);
  TimeBlock* t = nullptr;
  {
    std::lock_guard<std::mutex> g(pools_.m);
    ASSERT_EQ(pools_.timers.size(), 1u);
    t = pools_.timers[0];
  }
  EXPECT_EQ(t->getReason(), ZENOR::kTimerJoin);
  EXPECT_TRUE(gpTimerWorkerThread->testTimer(t, false));
  gpTimerWorkerThread->cancelTimer(t, false);
  core_->doTime(t);
  EXPECT_EQ(core_->getJoinCount(), 1);
  w.parm.ms = 0;
  core_->doWork(&w);  // no pause: at once
  EXPECT_EQ(core_->getJoinCount(), 2);
}

std::atomic<int> gLoads{0};
std::mutex gLoadMutex;
std::condition_variable gLoadDone;

// A member entering the cluster as a peer loads the stored configuration
// (once, however often it is told); becoming master later loads it again,
// as the master's own.
TEST_F(ClusterTest, AMemberEnteringTheClusterLoadsTheStoredConfigurationOnce) {
  gLoads = 0;
  ZENOR::setConfigLoadAction([](ZENOR*) { gLoads.fetch_add(1); });
  WorkBlock w;
  w.init(core_, ZENOR::kWorkEnterClusterPeer);
  core_->doWork(&w);
  EXPECT_EQ(gLoads.load(), 1);
  core_->doWork(&w);
  EXPECT_EQ(gLoads.load(), 1);
  w.init(core_, ZENOR::kWorkEnterClusterMaster);
  core_->doWork(&w);
  EXPECT_EQ(gLoads.load(), 2);
  core_->doWork(&w);
  EXPECT_EQ(gLoads.load(), 2);
  ZENOR::setConfigLoadAction(nullptr);
}

// A master whose start-up delay runs out before every node came enters the
// cluster with the stored configuration loaded, as when every node came in
// time; a member that takes over from a master that left does too: at once
// when it had entered the cluster as a member, after the start-up delay
// when it had not.
TEST_F(ClusterTest, TheStartUpDelayAndATakeOverEnterTheClusterWithTheStoredConfiguration) {
  gLoads = 0;
  ZENOR::setConfigLoadAction([](ZENOR*) { gLoads.fetch_add(1); });
  core_->setMaster(true);
  core_->setNodeCnt(3);
  core_->setQuorumCounts();
  provider().members = 2;
  core_->tookOverAsMaster();
  ASSERT_TRUE(core_->isInSDT());
  TimeBlock* t = nullptr;
  {
    std::lock_guard<std::mutex> g(pools_.m);
    ASSERT_FALSE(pools_.timers.empty());
    t = pools_.timers.back();
  }
  ASSERT_EQ(t->getReason(), ZENOR::kTimerStartupDelay);
  ASSERT_TRUE(gpTimerWorkerThread->testTimer(t, false));
  gpTimerWorkerThread->cancelTimer(t, false);
  core_->doTime(t);
  EXPECT_EQ(core_->getInCluster(), 1u);
  EXPECT_EQ(gLoads.load(), 1);

  // A member that entered as one (state 2) and is master now.
  WorkBlock w;
  w.init(core_, ZENOR::kWorkEnterClusterPeer);
  ZENOR::setConfigLoadAction(nullptr);
  core_->setMaster(false);
  core_->setInCluster(0);
  core_->doWork(&w);
  ASSERT_EQ(core_->getInCluster(), 2u);
  // The entry runs on the timer worker: the load tells when it has run.
  ZENOR::setConfigLoadAction([](ZENOR*) {
    std::lock_guard<std::mutex> g(gLoadMutex);
    gLoads.fetch_add(1);
    gLoadDone.notify_all();
  });
  core_->setMaster(true);
  core_->tookOverAsMaster();
  {
    std::unique_lock<std::mutex> lk(gLoadMutex);
    EXPECT_TRUE(gLoadDone.wait_for(lk, std::chrono::seconds(10), [] { return gLoads.load() == 2; }));
  }
  EXPECT_EQ(core_->getInCluster(), 1u);
  EXPECT_EQ(gLoads.load(), 2);
  ZENOR::setConfigLoadAction(nullptr);
}

// A member that joined a domain in configuration (cluster state 0) and one
// that was master before in this process (state 1, a member since) take
// over and load the configuration in force at once: no start-up delay while
// a node is missing, and the former master's load publishes its groups.
TEST_F(ClusterTest, AMemberOfAConfiguredDomainTakingOverLoadsAtOnce) {
  for (const std::uint32_t before : {0u, 1u}) {
    SCOPED_TRACE("cluster state " + std::to_string(before));
    gLoads = 0;
    ZENOR::setConfigLoadAction([](ZENOR*) {
      std::lock_guard<std::mutex> g(gLoadMutex);
      gLoads.fetch_add(1);
      gLoadDone.notify_all();
    });
    core_->setMaster(false);
    core_->setNodeCnt(3);
    core_->setQuorumCounts();
    provider().members = 2;
    core_->setJoined(true);
    core_->setInConfig(true);
    core_->setInCluster(before);
    core_->setMaster(true);
    core_->tookOverAsMaster();
    EXPECT_FALSE(core_->isInSDT()) << "no start-up delay";
    {
      std::unique_lock<std::mutex> lk(gLoadMutex);
      EXPECT_TRUE(gLoadDone.wait_for(lk, std::chrono::seconds(10), [] { return gLoads.load() == 1; }));
    }
    EXPECT_EQ(core_->getInCluster(), 1u);
    ZENOR::setConfigLoadAction(nullptr);
  }
}

std::atomic<int> gMasterLoads{0};

// The end of a load (its in-configuration step) tells the engine bridge
// on the master, every time; a member's load end tells it nothing.
TEST_F(ClusterTest, TheEndOfALoadOnTheMasterTellsTheEngineBridgeEachTime) {
  gMasterLoads = 0;
  ZENOR::setMasterLoadedAction([](ZENOR* core) {
    if (core->isMaster()) gMasterLoads.fetch_add(1);
  });
  WorkBlock w;
  w.init(core_, ZENOR::kWorkEnterConfig);
  core_->doWork(&w);
  EXPECT_EQ(gMasterLoads.load(), 0) << "not master";
  core_->setMaster(true);
  core_->doWork(&w);
  EXPECT_EQ(gMasterLoads.load(), 1);
  core_->doWork(&w);  // a later load (a re-entry) tells it again
  EXPECT_EQ(gMasterLoads.load(), 2);
  ZENOR::setMasterLoadedAction(nullptr);
  core_->setMaster(false);
}

TEST_F(ClusterTest, DefaultObjectsExistOnceAndTheGroupBecomesValidWithTheFirstNode) {
  core_->createDefaultObjects();
  core_->createDefaultObjects();
  Equivalency* equ = core_->getDefaultEqu();
  RG* rg = core_->getDefaultRG();
  ASSERT_NE(equ, nullptr);
  ASSERT_NE(rg, nullptr);
  EXPECT_STREQ(equ->getNameConst(), kDefaultEquName);
  EXPECT_STREQ(rg->getNameConst(), kDefaultRGName);
  EXPECT_TRUE(equ->isZENORObj());
  EXPECT_EQ(core_->getCount(LISTEQU), 1);
  EXPECT_EQ(core_->getCount(LISTRG), 1);
  EXPECT_EQ(core_->getCount(LISTROOT), 1);
  EXPECT_EQ(rg->getPriority(), kDefaultRGPriority);
  EXPECT_EQ(rg->getInvalidCt(), 1);
  Node n("n1", 1, 101, nullptr, true, 1);
  equ->chgResinList(CHG_ADD, MBRS, &n, false, false);
  EXPECT_EQ(rg->getInvalidCt(), 0);
  EXPECT_EQ(equ->getInvalidCt(), 0);
  EXPECT_TRUE(rg->isGroupValid());
  equ->chgResinList(CHG_REMOVE, MBRS, &n, false, true);
}

TEST_F(ClusterTest, ObjectTakesOverTheRequestsOfItsPlaceholderWhichGoes) {
  qn_resource_handle h = {1, 2, 3, 4, 5};
  auto* temp = new ResBase();
  temp->setRsrcHndl(&h);
  temp->setRequestList(
      {request(REQ_ONLINE, 0, kSrcOperator, true), request(REQ_LOCK, 1, kSrcOperator, true)});
  core_->enqueue(LISTTEMPRSRC, temp);
  Resource r;
  r.setRsrcHndl(&h);
  EXPECT_TRUE(r.takeOverTemporary());
  RequestList taken = r.copyRequests();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken.back().action, static_cast<std::uint32_t>(REQ_LOCK));
  EXPECT_EQ(core_->getCount(LISTTEMPRSRC), 0);
  EXPECT_FALSE(gpGlobalTable.contains(temp));  // released, not leaked
  EXPECT_FALSE(r.takeOverTemporary());
}

std::vector<Node*> nodesOf(Resource& r) {
  std::vector<Node*> v;
  if (ResBasePtrList* l = r.getPtr(NODELIST, false, false)) {
    for (ResBase* o : *l) v.push_back(static_cast<Node*>(o));
    delete l;
  }
  return v;
}

TEST_F(ClusterTest, NodeListTellsOnlyAReorderOfTheSameLength) {
  Node a("a", 1, 101, nullptr, true, 1), b("b", 2, 102, nullptr, true, 1), c("c", 3, 103, nullptr, true, 1);
  Resource r(RSRC_FLOATING);
  EXPECT_FALSE(r.setNodeList({}));
  EXPECT_FALSE(r.setNodeList({101, 102}));  // no previous list
  EXPECT_TRUE(r.setNodeList({102, 101}));
  EXPECT_EQ(nodesOf(r), (std::vector<Node*>{&b, &a}));
  EXPECT_FALSE(r.setNodeList({102, 101, 103}));  // longer: replaced all the same
  EXPECT_EQ(nodesOf(r).size(), 3u);
  EXPECT_FALSE(r.setNodeList({999}));  // only unknown ids: the old list stays
  EXPECT_EQ(nodesOf(r).size(), 3u);
  EXPECT_EQ(r.getNodeIDCnt(), 1u);
  r.setPtr(NODELIST, nullptr, false, false);
}

TEST_F(ClusterTest, CleanupListIgnoresOrderAndFindsTheFirstEligible) {
  qn_resource_handle h1 = {1, 1, 0, 0, 0}, h2 = {1, 2, 0, 0, 0};
  Resource fixed(RSRC_FIXED);
  EXPECT_FALSE(fixed.setCleanupList({h1}));
  Resource r(RSRC_FLOATING);
  EXPECT_TRUE(r.setCleanupList({h1, h2}));
  EXPECT_FALSE(r.setCleanupList({h2, h1}));
  Resource m2;
  m2.setRsrcHndl(&h2);
  core_->enqueue(LISTMGDRSRC, &m2);
  EXPECT_EQ(r.getNextEligibleCleanupResource(core_), &m2);
  EXPECT_EQ(r.getCleanupList().size(), 1u);  // h1 names no managed resource
  m2.setMoveState(QN_MOVESTATE_FAILED, nullptr);
  EXPECT_EQ(r.getNextEligibleCleanupResource(core_), nullptr);
  core_->removeThis(LISTMGDRSRC, &m2);
  EXPECT_TRUE(r.setCleanupList({}));
  EXPECT_FALSE(r.setCleanupList({}));
}

}  // namespace
