#include <ftw.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "moxa_gscl/GSController.h"
#include "moxa_gscl/GSLocalBus.h"
#include "moxa_rmf/RMAgVerUpd.h"
#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMTree.h"
#include "qn/clock.h"

namespace {

using namespace moxa_gscl_V1;
using moxa_rmf2v::RMAgVerUpd;

std::uint32_t kOne = 1;
const moxa_rmf::RMPersAttrDefs kResRows[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {2}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {2}},
};
const moxa_rmf::RMPersAttrDefs kClassRows[] = {
    {"Variety", QN_UINT32, nullptr, &kOne, 1, 0x20, {2}},
};
const moxa_rmf::RMClassDef kDef = {"Quor.Test", 0x15,     nullptr, nullptr, nullptr, kClassRows,
                                   1,           kResRows, 2,       nullptr, 0,       nullptr,
                                   0,           nullptr,  0,       nullptr, 0};
constexpr std::uint32_t kTest = 1;
const moxa_rmf::RMVerUpdObject kObjects[] = {{0xff, kTest, &kDef}};

qn_resource_handle handle(std::uint32_t n) {
  qn_resource_handle h;
  h.header = (5u << 16) | 0x4000u;
  h.id1 = 0;
  h.id2 = 1;
  h.id3 = 0x2a;
  h.id4 = n;
  return h;
}

class Host : public moxa_rmf::RMVerUpdHost {
 public:
  explicit Host(moxa_rmf::RMTree* t) : tree_(t) {}
  moxa_rmf::RMTree* verUpdTree(const char*) override { return tree_; }
  void newResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle& h,
                            const rm_attribute_value*, std::uint32_t) override {
    add("new " + std::to_string(h.id4));
  }
  void chgResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle& h,
                            const rm_attribute_value*, std::uint32_t) override {
    add("chg " + std::to_string(h.id4));
  }
  void delResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle& h) override {
    add("del " + std::to_string(h.id4));
  }
  void chgClassCommitted(const moxa_rmf::RMVerUpdObject&, const rm_attribute_value*, std::uint32_t) override {
    add("class");
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lk(m_);
    return log_;
  }

 private:
  void add(std::string s) {
    std::lock_guard<std::mutex> lk(m_);
    log_.push_back(std::move(s));
  }
  moxa_rmf::RMTree* tree_;
  std::mutex m_;
  std::vector<std::string> log_;
};

// One node's resource manager: its store, controller and update group.
struct Node {
  // `numNodes`: the domain's node count as this member knows it.
  Node(moxa_gscl::GSLocalHub& hub, std::uint32_t number, const std::string& dbFile,
       std::uint32_t numNodes = 3)
      : number(number) {
    tree = std::make_unique<moxa_rmf::RMTree>(dbFile);
    host = std::make_unique<Host>(tree.get());
    GSControllerConfig cfg;
    cfg.nodeNumber = number;
    cfg.busFactory = hub.factory(number, 4000 + number);
    EXPECT_EQ(HA_GS_OK, controller.initialise(cfg));
    for (auto& t : threads)
      t = std::thread([this] {
        while (controller.dispatch(1) == HA_GS_OK) {
        }
      });
    agu = std::make_unique<RMAgVerUpd>(kObjects, 1, host.get(), "alpha", &controller, "Quor.Test", numNodes,
                                       "-Test");
  }
  ~Node() {
    controller.quit();
    for (auto& t : threads) t.join();
    agu.reset();
  }
  bool waitReady() {
    for (int i = 0; i < 20000; ++i) {
      if (agu->readiness(-1) >= 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::string whole() {
    void* b = nullptr;
    std::uint32_t n = 0;
    tree->mountTree();
    agu->local().bldChanges(&b, &n);
    tree->unmountTree();
    std::string s(static_cast<char*>(b), n);
    std::free(b);
    return s;
  }
  std::uint64_t committed() { return agu->local().getCommittedVersion(); }

  std::uint32_t number;
  std::unique_ptr<moxa_rmf::RMTree> tree;
  std::unique_ptr<Host> host;
  GSController controller;
  std::thread threads[2];
  std::unique_ptr<RMAgVerUpd> agu;
};

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 20000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class ReplicatedUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_gscl_agu_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
    ::setenv("QN_ROOT", dir_.c_str(), 1);
    for (std::uint32_t n = 1; n <= 3; ++n) {
      nodes_.push_back(std::make_unique<Node>(hub_, n, db(n)));
      ASSERT_TRUE(nodes_.back()->waitReady());
    }
    ASSERT_TRUE(eventually([&] { return node(1).agu->readiness(-1) == 3; }));
  }
  void TearDown() override {
    nodes_.clear();
    ::unsetenv("QN_ROOT");
    ::nftw(
        dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  std::string db(std::uint32_t n) { return dir_ + "/node" + std::to_string(n) + ".db"; }
  Node& node(std::uint32_t n) { return *nodes_.at(n - 1); }
  void stageAdd(Node& nd, std::uint32_t id, const std::string& name) {
    qn_resource_handle h = handle(id);
    rm_attribute_value v[1];
    v[0].rm_attribute_id = 1;
    v[0].rm_data_type = QN_CHAR_PTR;
    v[0].rm_value.str = const_cast<char*>(name.c_str());
    nd.agu->addResource(kTest, &h, v, 1);
  }
  // Advances the virtual clock a second now and then (members that lost
  // their group join again once a second) until `f` holds.
  bool eventuallyWithRejoins(const std::function<bool()>& f) {
    int step = 0;
    return eventually([&] {
      if (++step % 20 == 0 && clock_->waiters() > 0) clock_->advance(std::chrono::seconds(1));
      return f();
    });
  }
  bool hasLogged(Node& nd, const std::string& line) {
    auto log = nd.host->log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  bool allAt(std::uint64_t version) {
    for (auto& n : nodes_)
      if (n->committed() != version) return false;
    return true;
  }

  qn::ScopedVirtualClock clock_;
  std::string dir_;
  moxa_gscl::GSLocalHub hub_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(ReplicatedUpdater, TheGroupKnowsItsLeaderAndMembers) {
  EXPECT_EQ(1, node(3).agu->getLeaderNodeNumber());
  EXPECT_TRUE(node(2).agu->isMember(3));
  EXPECT_FALSE(node(2).agu->isMember(4));
  EXPECT_EQ("Quor.Test-Test", node(1).agu->getGroupName());
}

TEST_F(ReplicatedUpdater, AChangeIsCommittedEverywhere) {
  stageAdd(node(2), 1, "first");
  std::string why;
  ASSERT_EQ(moxa_rmf2v::RM_AGU_OK, node(2).agu->sendUpdates(&why)) << why;
  ASSERT_TRUE(eventually([&] { return allAt(1); }));
  EXPECT_EQ(node(1).whole(), node(2).whole());
  EXPECT_EQ(node(1).whole(), node(3).whole());
  for (std::uint32_t n = 1; n <= 3; ++n)
    ASSERT_TRUE(eventually([&] { return node(n).host->log() == std::vector<std::string>{"new 1"}; }));
}

TEST_F(ReplicatedUpdater, OneMemberRefusingLeavesEveryStoreUnchanged) {
  node(3).agu->setApplyCheck([](const void*, std::uint32_t) { return false; });
  stageAdd(node(1), 1, "refused");
  std::string why;
  EXPECT_EQ(moxa_rmf2v::RM_AGU_REFUSED, node(1).agu->sendUpdates(&why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(allAt(0));
  for (std::uint32_t n = 1; n <= 3; ++n) EXPECT_TRUE(node(n).host->log().empty());
  // The refused change is gone everywhere; the next one goes through.
  node(3).agu->setApplyCheck(nullptr);
  stageAdd(node(1), 2, "accepted");
  ASSERT_EQ(moxa_rmf2v::RM_AGU_OK, node(1).agu->sendUpdates(&why)) << why;
  ASSERT_TRUE(eventually([&] { return allAt(1); }));
  EXPECT_EQ(node(1).whole(), node(3).whole());
}

TEST_F(ReplicatedUpdater, ChangesSentAtOnceFromEveryMemberAllCommit) {
  std::vector<std::thread> senders;
  std::vector<int> rc(3, -1);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    stageAdd(node(n), 10 + n, "from " + std::to_string(n));
    senders.emplace_back([&, n] { rc[n - 1] = node(n).agu->sendUpdates(); });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ((std::vector<int>{0, 0, 0}), rc);
  ASSERT_TRUE(eventually([&] { return allAt(3); }));
  EXPECT_EQ(node(1).whole(), node(2).whole());
  EXPECT_EQ(node(1).whole(), node(3).whole());
}

TEST_F(ReplicatedUpdater, ALargeChangeTravelsInSegments) {
  stageAdd(node(3), 1, std::string(10000, 'x'));
  stageAdd(node(3), 2, std::string(5000, 'y'));
  std::string why;
  ASSERT_EQ(moxa_rmf2v::RM_AGU_OK, node(3).agu->sendUpdates(&why)) << why;
  ASSERT_TRUE(eventually([&] { return allAt(1); }));
  EXPECT_EQ(node(3).whole(), node(1).whole());
  EXPECT_EQ(node(3).whole(), node(2).whole());
}

TEST_F(ReplicatedUpdater, AMemberLostBetweenApplyAndCommitRejoinsWithTheCommittedState) {
  // Node 3 applies, votes, and then stops running call-backs: it never
  // commits, and its process is killed.
  Node& three = node(3);
  three.agu->setApplyCheck([&](const void*, std::uint32_t) {
    three.controller.quit();
    return true;
  });
  stageAdd(node(1), 1, "kept");
  std::string why;
  ASSERT_EQ(moxa_rmf2v::RM_AGU_OK, node(1).agu->sendUpdates(&why)) << why;
  ASSERT_TRUE(eventually([&] { return node(2).committed() == 1; }));
  hub_.kill(3, 4003);
  ASSERT_TRUE(eventually([&] { return !node(1).agu->isMember(3); }));
  EXPECT_EQ(0u, three.committed());
  nodes_.pop_back();
  hub_.revive(3, 4003);
  nodes_.push_back(std::make_unique<Node>(hub_, 3, db(3)));
  ASSERT_TRUE(node(3).waitReady());
  EXPECT_EQ(1u, node(3).committed());
  EXPECT_EQ(node(1).whole(), node(3).whole());
  EXPECT_THAT(node(3).agu->getMembers(), ::testing::ElementsAre(1u, 2u, 3u));
}

// corosync restarted under node 3: it joins again on its own, takes what
// was committed while it was away and sends changes again.
TEST_F(ReplicatedUpdater, AMemberWhoseTransportFailedRejoinsOnItsOwnAndCatchesUp) {
  hub_.kill(3, 4003);
  ASSERT_TRUE(eventually([&] { return node(1).agu->getMembers().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return node(3).agu->readiness(-1) < 0; }));
  stageAdd(node(1), 7, "while away");
  std::string why;
  ASSERT_EQ(moxa_rmf2v::RM_AGU_OK, node(1).agu->sendUpdates(&why)) << why;
  hub_.revive(3, 4003);
  int step = 0;
  ASSERT_TRUE(eventually([&] {
    // The member tries again once a (virtual) second.
    if (++step % 20 == 0 && clock_->waiters() > 0) clock_->advance(std::chrono::seconds(1));
    return node(3).agu->readiness(-1) == 3 && node(3).committed() == 1;
  }));
  EXPECT_EQ(node(1).whole(), node(3).whole());
  stageAdd(node(3), 8, "after");
  ASSERT_EQ(moxa_rmf2v::RM_AGU_OK, node(3).agu->sendUpdates(&why)) << why;
  ASSERT_TRUE(eventually([&] { return allAt(2); }));
}

// A member that leaves (its manager stopped) is no member for the others
// from the leave's end: it neither leads nor counts for the quorum.
TEST_F(ReplicatedUpdater, AMemberThatLeavesCountsNoMore) {
  node(1).agu->leave();
  EXPECT_FALSE(node(1).agu->isMember(1));
  ASSERT_TRUE(eventually([&] { return node(3).agu->getMembers() == std::vector<std::uint32_t>{2, 3}; }));
  EXPECT_EQ(2, node(3).agu->getLeaderNodeNumber());
  EXPECT_TRUE(node(3).agu->hasQuorum());
  node(2).agu->leave();
  ASSERT_TRUE(eventually([&] { return node(3).agu->getMembers() == std::vector<std::uint32_t>{3}; }));
  EXPECT_FALSE(node(3).agu->hasQuorum());
  std::string why;
  stageAdd(node(3), 1, "alone");
  EXPECT_EQ(moxa_rmf2v::RM_AGU_NO_QUORUM, node(3).agu->sendUpdates(&why)) << why;
}

// During a partition only the side with a majority of the domain's nodes
// commits; the other refuses at once with a reason that says so, and takes
// the majority's configuration after the heal.
TEST_F(ReplicatedUpdater, OnlyTheMajorityCommitsDuringAPartitionAndTheOtherSideCatchesUp) {
  hub_.cut(3);
  ASSERT_TRUE(eventually(
      [&] { return node(1).agu->getMembers().size() == 2 && node(3).agu->getMembers().size() == 1; }));
  EXPECT_TRUE(node(1).agu->hasQuorum());
  EXPECT_FALSE(node(3).agu->hasQuorum());
  EXPECT_EQ(2u, node(3).agu->getQuorum());
  std::string why;
  stageAdd(node(3), 13, "minority");
  EXPECT_EQ(moxa_rmf2v::RM_AGU_NO_QUORUM, node(3).agu->sendUpdates(&why));
  EXPECT_THAT(why, ::testing::HasSubstr("no quorum: 1 of the domain's 3 nodes"));
  EXPECT_EQ(0u, node(3).committed());
  stageAdd(node(1), 11, "majority");
  ASSERT_EQ(moxa_rmf2v::RM_AGU_OK, node(1).agu->sendUpdates(&why)) << why;
  ASSERT_TRUE(eventually([&] { return node(2).committed() == 1; }));
  // The refused change is gone: it does not ride along with a later one.
  stageAdd(node(3), 14, "later");
  EXPECT_EQ(moxa_rmf2v::RM_AGU_NO_QUORUM, node(3).agu->sendUpdates(&why));
  node(3).agu->clearUpdates();
  hub_.heal(3);
  ASSERT_TRUE(eventuallyWithRejoins([&] {
    return node(3).agu->readiness(-1) == 3 && node(3).committed() == 1 && node(3).whole() == node(1).whole();
  }));
  EXPECT_EQ(node(1).agu->getMembers(), (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_TRUE(eventually([&] { return hasLogged(node(3), "new 11"); }));
  EXPECT_FALSE(hasLogged(node(3), "new 13"));
  stageAdd(node(3), 15, "after the heal");
  ASSERT_EQ(moxa_rmf2v::RM_AGU_OK, node(3).agu->sendUpdates(&why)) << why;
  ASSERT_TRUE(eventually([&] { return allAt(2); }));
}

// The quorum is checked again by every member when the update runs: a
// member that counts more nodes in the domain (one was added) refuses for
// all, though the proposer saw a majority.
TEST_F(ReplicatedUpdater, EveryMemberChecksTheQuorumWhenTheUpdateRuns) {
  hub_.kill(3, 4003);
  ASSERT_TRUE(eventually([&] { return node(1).agu->getMembers().size() == 2; }));
  nodes_.pop_back();
  // Node 2 again, now counting five nodes: two members are no majority.
  hub_.kill(2, 4002);
  nodes_.pop_back();
  ASSERT_TRUE(eventually([&] { return node(1).agu->getMembers().size() == 1; }));
  hub_.revive(2, 4002);
  nodes_.push_back(std::make_unique<Node>(hub_, 2, db(2), 5));
  ASSERT_TRUE(node(2).waitReady());
  ASSERT_TRUE(eventually([&] { return node(1).agu->getMembers().size() == 2; }));
  ASSERT_TRUE(node(1).agu->hasQuorum());
  std::string why;
  stageAdd(node(1), 1, "counted twice");
  EXPECT_EQ(moxa_rmf2v::RM_AGU_REFUSED, node(1).agu->sendUpdates(&why));
  EXPECT_THAT(why, ::testing::HasSubstr("no quorum: 2 of the domain's 5 nodes"));
  EXPECT_EQ(0u, node(1).committed());
  EXPECT_EQ(0u, node(2).committed());
  EXPECT_TRUE(node(1).host->log().empty());
}

// A group can form again around a member that missed the last commits
// (here: node 1, cut off while nodes 2 and 3 committed; then node 3's
// manager went away, and at the heal node 1's group stayed, its first
// address being the lower). The member that committed with the majority
// brings its newer configuration with it when it joins: the group takes
// it, and nothing committed is lost.
TEST_F(ReplicatedUpdater, AJoinerWithANewerConfigurationBringsItToTheGroup) {
  hub_.cut(1);
  ASSERT_TRUE(eventually(
      [&] { return node(2).agu->getMembers().size() == 2 && node(1).agu->getMembers().size() == 1; }));
  std::string why;
  stageAdd(node(2), 21, "committed by two of three");
  ASSERT_EQ(moxa_rmf2v::RM_AGU_OK, node(2).agu->sendUpdates(&why)) << why;
  ASSERT_TRUE(eventually([&] { return node(3).committed() == 1; }));
  hub_.kill(3, 4003);
  ASSERT_TRUE(eventually([&] { return node(2).agu->getMembers().size() == 1; }));
  hub_.heal(1);
  ASSERT_TRUE(eventuallyWithRejoins([&] {
    return node(1).agu->readiness(-1) == 2 && node(2).agu->readiness(-1) == 2 && node(1).committed() == 1 &&
           node(1).whole() == node(2).whole();
  }));
  EXPECT_EQ(node(2).agu->getMembers(), (std::vector<std::uint32_t>{1, 2}));
  ASSERT_TRUE(eventually([&] { return hasLogged(node(1), "new 21"); }));
  EXPECT_EQ(1u, node(2).committed());
  // The two are a majority again.
  stageAdd(node(1), 22, "after the heal");
  ASSERT_EQ(moxa_rmf2v::RM_AGU_OK, node(1).agu->sendUpdates(&why)) << why;
  ASSERT_TRUE(eventually([&] { return node(1).committed() == 2 && node(2).committed() == 2; }));
}

// A joiner at the group's version with other contents (it committed what
// the others aborted) is recognised by its digest and takes the group's.
TEST_F(ReplicatedUpdater, AJoinerAtAnEqualVersionWithOtherContentsTakesTheGroups) {
  stageAdd(node(1), 1, "shared");
  std::string why;
  ASSERT_EQ(moxa_rmf2v::RM_AGU_OK, node(1).agu->sendUpdates(&why)) << why;
  ASSERT_TRUE(eventually([&] { return allAt(1); }));
  nodes_.pop_back();
  ASSERT_TRUE(eventually([&] { return node(1).agu->getMembers().size() == 2; }));
  stageAdd(node(1), 2, "the group's");
  ASSERT_EQ(moxa_rmf2v::RM_AGU_OK, node(1).agu->sendUpdates(&why)) << why;
  {
    // Node 3's store, alone: version 2 as well, another row.
    moxa_gscl::GSLocalHub elsewhere;
    Node alone(elsewhere, 3, db(3), 1);
    ASSERT_TRUE(alone.waitReady());
    stageAdd(alone, 3, "its own");
    ASSERT_EQ(moxa_rmf2v::RM_AGU_OK, alone.agu->sendUpdates(&why)) << why;
    ASSERT_EQ(2u, alone.committed());
  }
  nodes_.push_back(std::make_unique<Node>(hub_, 3, db(3)));
  ASSERT_TRUE(node(3).waitReady());
  EXPECT_EQ(2u, node(3).committed());
  EXPECT_EQ(node(1).whole(), node(3).whole());
  ASSERT_TRUE(eventually([&] { return hasLogged(node(3), "del 3") && hasLogged(node(3), "new 2"); }));
}

}  // namespace
