// The peer protocol's adapter on a real core object: node objects made for
// members met before their node is known, their replacement by the real
// node, and what the object dump says of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/peer/CorePeerAdapter.h"
#include "morvane/peer/ZENORPeer.h"
#include "morvane/shell/CoreSeam.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"

namespace {

class ForgettingProvider : public Provider {
 public:
  void forgetRegistration(std::uint32_t id, const void* object) override {
    std::lock_guard<std::mutex> g(m);
    forgotten.emplace_back(id, object);
  }
  std::mutex m;
  std::vector<std::pair<std::uint32_t, const void*>> forgotten;
};

// An enabled engine queue that records the selectors it is given.
class RecordingQueue : public WEXAQ {
 public:
  RecordingQueue() { state_.store(kStateActive); }
  void enqueue(WorkBlock* work, bool) override {
    if (work == nullptr) return;
    {
      std::lock_guard<std::mutex> g(m);
      queued.push_back(work->getReason());
    }
    if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(work);
  }
  int count(int selector) {
    std::lock_guard<std::mutex> g(m);
    return static_cast<int>(std::count(queued.begin(), queued.end(), selector));
  }
  std::mutex m;
  std::vector<int> queued;
};

class CoreAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/peer_adapter_XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("QN_ROOT", dir_.c_str(), 1);
    gpUpdCtl = &pools_;
    ZENOR::setProviderFactory([](ZENOR*) -> Provider* { return new ForgettingProvider(); });
    core_ = new ZENOR(nullptr);
    gpZENOR.store(core_);
    gpZenorCore.store(core_);
  }
  void TearDown() override {
    gpZenorCore.store(nullptr);
    delete core_;
    ZENOR::setProviderFactory(nullptr);
    gpUpdCtl = nullptr;
    unsetenv("QN_ROOT");
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  ForgettingProvider& provider() { return *static_cast<ForgettingProvider*>(core_->getProvider()); }
  // The dump's view of node `name` ("" for a node without a name).
  bool dumpSaysJoined(const std::string& name) {
    for (const auto& e : core_->dumpEntries(ZenorCoreView::kNodes))
      if ((e.hasName ? e.name : std::string()) == name) return e.joined;
    ADD_FAILURE() << "no node " << name;
    return false;
  }

  std::string dir_;
  UpdCtl pools_;
  ZENOR* core_ = nullptr;
};

TEST_F(CoreAdapterTest, AMemberMetFirstGetsAPseudoNodeThatTheRealNodeReplaces) {
  CorePeerAdapter adapter(core_);
  adapter.setProvider(7, true);
  Node* pseudo = core_->nodeNum2nodeObj(7);
  ASSERT_NE(nullptr, pseudo);
  EXPECT_TRUE(pseudo->getPseudoNode());
  EXPECT_TRUE(dumpSaysJoined(""));
  adapter.setMasterNode(7);
  EXPECT_EQ(7u, core_->getMasterNodeNum());

  const qn_resource_handle h = {1, 2, 3, 4, 7};
  auto real = std::make_unique<Node>("n7", 7, 0x77, &h, true, 1);
  EXPECT_EQ(real.get(), core_->nodeNum2nodeObj(7));
  // The master's id and name come from the real node.
  EXPECT_EQ(0x77u, core_->getMasterID());
  EXPECT_EQ("n7", core_->getMasterName());
  // The pseudo node's registration went with it.
  {
    std::lock_guard<std::mutex> g(provider().m);
    EXPECT_NE(provider().forgotten.end(), std::find(provider().forgotten.begin(), provider().forgotten.end(),
                                                    std::pair<std::uint32_t, const void*>{7, pseudo}));
  }
  // Its daemon was a member as the pseudo node: the real node is joined.
  EXPECT_TRUE(dumpSaysJoined("n7"));
  EXPECT_EQ(1, Node::getProviderCt());
  adapter.setProvider(7, true);
  EXPECT_TRUE(dumpSaysJoined("n7"));
  EXPECT_EQ(1, Node::getProviderCt());
  adapter.setProvider(7, false);
  EXPECT_FALSE(dumpSaysJoined("n7"));
  adapter.setMasterNode(7);
  EXPECT_EQ(0x77u, core_->getMasterID());
}

TEST_F(CoreAdapterTest, ARealNodeWithoutAPseudoNodeLeavesTheMasterAlone) {
  core_->setMasterNodeNum(9);
  const qn_resource_handle h = {1, 2, 3, 4, 9};
  auto real = std::make_unique<Node>("n9", 9, 0x99, &h, true, 1);
  EXPECT_EQ(0u, core_->getMasterID());
  EXPECT_FALSE(dumpSaysJoined("n9"));
}

// A controller whose registry cannot be read.
class UnreadableRegistry : public UpdCtl {
 public:
  bool getCommittedCVN(std::uint64_t* out) override {
    *out = 0;
    return false;
  }
};

TEST_F(CoreAdapterTest, TheConfigurationVersionIsReadOnlyWhenTheRegistryAnswers) {
  CorePeerAdapter adapter(core_);
  std::uint64_t cvn = 7;
  EXPECT_TRUE(adapter.getCVN(&cvn));
  EXPECT_EQ(0u, cvn);
  UnreadableRegistry broken;
  gpUpdCtl = &broken;
  EXPECT_FALSE(adapter.getCVN(&cvn));
  // No version to compare: the join stops before it takes one.
  adapter.setOurCVN(5);
  ZENORPeer peer(&adapter);
  peer.Join();
  EXPECT_EQ(5u, adapter.ourCVN());
  gpUpdCtl = &pools_;
  peer.Join();
  EXPECT_EQ(0u, adapter.ourCVN());
}

RequestPayload onlineRequest(const qn_resource_handle& h) {
  RequestPayload p;
  p.handle = h;
  p.priority = 1;
  p.action = REQ_ONLINE;
  p.source = "Operator";
  p.userID = "root";
  return p;
}

class ForwardedRequestTest : public CoreAdapterTest {
 protected:
  // Groups made here go before the core object, as its own default group.
  void dropGroup(RG* rg) {
    core_->removeThis(LISTRG, rg);
    Root* root = rg->getRoot();
    Resource* companion = rg->getRGToRsrc(false);
    rg->setRoot(nullptr);
    if (root != nullptr) {
      core_->removeThis(LISTROOT, root);
      delete root;
    }
    delete companion;
    delete rg;
  }
  void SetUp() override {
    CoreAdapterTest::SetUp();
    coreQueue_ = gpWEXAQ;
    gpWEXAQ = &queue_;
  }
  void TearDown() override {
    // Objects whose last reference went wait on this thread's delete list.
    WEXAQ::runDeleteList();
    gpWEXAQ = coreQueue_;
    CoreAdapterTest::TearDown();
  }
  RecordingQueue queue_;
  WEXAQ* coreQueue_ = nullptr;
};

TEST_F(ForwardedRequestTest, OnTheMasterARequestReachesTheGroupAndTheEngine) {
  const qn_resource_handle h = {1, 2, 3, 4, 20};
  auto* rg = new RG("rg", &h, 1, 0, TARN_OPSTATE_OFFLINE);
  rg->setValid(true, false);
  CorePeerAdapter adapter(core_);
  ASSERT_TRUE(adapter.applyRequest(onlineRequest(h), true));
  ASSERT_EQ(1u, rg->copyRequests().size());
  // What the request changed waits for the engine, which was told.
  EXPECT_EQ(1, queue_.count(MODIFY_REQUEST));
  EXPECT_EQ(1u, rg->takeEngineChanges().size());
  // A replication copy changes nothing on the master.
  RequestPayload copy = onlineRequest(h);
  copy.action |= kReqReplicationBit;
  ASSERT_TRUE(adapter.applyRequest(copy, true));
  EXPECT_EQ(1, queue_.count(MODIFY_REQUEST));
  dropGroup(rg);
}

TEST_F(ForwardedRequestTest, ANodeWithoutTheObjectKeepsTheRequestForIt) {
  const qn_resource_handle h = {1, 2, 3, 4, 21};
  CorePeerAdapter adapter(core_);
  // The master has nothing to apply it to.
  EXPECT_FALSE(adapter.applyRequest(onlineRequest(h), true));
  EXPECT_EQ(0, core_->getCount(LISTTEMPRSRC));
  // Elsewhere a placeholder of that handle holds the requests (one for
  // both) until the group is made, which takes them over.
  ASSERT_TRUE(adapter.applyRequest(onlineRequest(h), false));
  RequestPayload lock = onlineRequest(h);
  lock.action = REQ_LOCK;
  ASSERT_TRUE(adapter.applyRequest(lock, false));
  EXPECT_EQ(1, core_->getCount(LISTTEMPRSRC));
  EXPECT_EQ(0, queue_.count(MODIFY_REQUEST));
  auto* rg = new RG("late", &h, 1, 0, TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(2u, rg->copyRequests().size());
  EXPECT_EQ(0, core_->getCount(LISTTEMPRSRC));
  dropGroup(rg);
}

}  // namespace
