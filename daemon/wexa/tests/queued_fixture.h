// A real engine queue whose work runs through the object model's engine
// work handlers, with the objects a test builds (nodes, groups with their
// roots and companions, fixed resources), the start-up pass to bring them
// into the engine and the queue's thread once a test starts it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/EngineStart.h"
#include "morvane/wexa/WexaQueue.h"
#include "morvane/wexa/WexaWork.h"
#include "../../objects/tests/object_doubles.h"
#include "wexa_test_support.h"

namespace wexa_test {

class QueuedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    installEngineNamer();
    installWexaWork();
    gpUpdCtl = &pools;
    queue = std::make_unique<WexaQueue>(host);
    gpWEXAQ = queue.get();
    // The objects hand their engine work to the queue through their core.
    core = std::make_unique<TestCore>();
    core->pools = &pools;
    core->queue = queue.get();
    host.deckPath = std::string(QN_BUILT_DECK_DIR) + "/ZENOR_LOGIC.QXT";
  }
  void TearDown() override {
    if (thread.joinable()) {
      queue->stopQueue();
      thread.join();
    }
    core.reset();
    gpWEXAQ = nullptr;
    queue.reset();
    for (auto& g : groups) {
      Root* root = g->getRoot();
      Resource* companion = g->getRGToRsrc(false);
      g->setRoot(nullptr);
      delete root;
      delete companion;
    }
    resources.clear();
    groups.clear();
    nodes.clear();
    gpUpdCtl = nullptr;
    setWexaWorkHandler(nullptr);
    setEngineInitialized(false);
  }
  Node* node(const char* name) {
    const auto n = static_cast<std::uint32_t>(nodes.size() + 1);
    nodes.push_back(std::make_unique<Node>(n, 200 + n));
    nodes.back()->setName(name);
    nodes.back()->setState(NODE_UP);
    return nodes.back().get();
  }
  RG* group(const char* name, std::vector<Node*> allowed) {
    groups.push_back(std::make_unique<RG>(name, nullptr, 0, 1, TARN_OPSTATE_OFFLINE));
    RG* g = groups.back().get();
    for (Node* n : allowed) g->chgResinList(CHG_ADD, ALLOWEDNODES, n, false, true);
    g->getRoot()->decInvalidCnt(g->getRoot()->getInvalidCt(), false);  // a valid tree
    return g;
  }
  Resource* fixed(RG* g, const char* name, Node* on) {
    resources.push_back(std::make_unique<Resource>(RSRC_FIXED));
    Resource* r = resources.back().get();
    r->setName(name);
    r->setNode(on);
    g->chgResinList(CHG_ADD, MBRS, r, false, true);
    return r;
  }
  IxoResource* find(const std::string& n) { return IXOfindResource(queue->bridge()->engine(), n.c_str()); }
  Ixo_Int var(const std::string& res, const char* name) {
    IxoResource* r = find(res);
    return r != nullptr ? IXOResourceGetVarInt(r, name) : -1;
  }
  // The bridge made and the start-up pass run on this thread.
  void startUp(std::vector<Node*> ns, std::vector<Root*> roots, StartUpState state = StartUpState{}) {
    queue->createBridge();
    queue->activate(1);
    ASSERT_EQ(startUpPass(*queue, state, ns, roots), RC_OK);
  }
  void startThread() {
    thread = std::thread([this] { queue->startQueue(); });
    ASSERT_TRUE(queue->waitIdle(std::chrono::seconds(10)));
  }
  // Queues `selector` work for `owner` (parameters set by `fill`) and waits
  // until the queue has run it.
  template <class Fill>
  void work(ResBase* owner, int selector, Fill fill) {
    WorkBlock* w = gpUpdCtl->newResWork(owner, selector);
    fill(*w);
    gpWEXAQ->enqueue(w, false);
    ASSERT_TRUE(queue->waitIdle(std::chrono::seconds(10)));
  }
  void work(ResBase* owner, int selector) {
    work(owner, selector, [](WorkBlock&) {});
  }

  RecordingHost host;
  UpdCtl pools;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<RG>> groups;
  std::vector<std::unique_ptr<Resource>> resources;
  std::unique_ptr<WexaQueue> queue;
  std::unique_ptr<TestCore> core;
  std::thread thread;
};

}  // namespace wexa_test
