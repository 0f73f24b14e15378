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
#include "morvane/peer/CorePeerAdapter.h"
#include "morvane/shell/CoreSeam.h"
#include "morvane/shell/UpdCtl.h"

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
  // Up, but its daemon is not yet a member: not joined.
  EXPECT_FALSE(dumpSaysJoined("n7"));
  adapter.setProvider(7, true);
  EXPECT_TRUE(dumpSaysJoined("n7"));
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

}  // namespace
