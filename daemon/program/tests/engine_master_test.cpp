// The engine runs on the master only: the daemon's peer group on the
// in-process bus makes this lone node master, which starts the engine's
// queue thread and runs the start-up pass; leaving the group stops it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "engine_fixture.h"
#include "morvane/wexa/CoreWexaHost.h"
#include "morvane/wexa/WexaQueue.h"
#include "morvane/wexa/WexaWork.h"
#include "morvane/core/ZENOR.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "wexae.h"

namespace {

using EngineOnMasterTest = enginetest::EngineDaemonFixture;

std::mutex gStatesMu;
std::vector<unsigned> gStates;

TEST_F(EngineOnMasterTest, TheQueueStateReachesTheControlClassAsItChanges) {
  setQueueStateSink([](unsigned state) {
    std::lock_guard<std::mutex> g(gStatesMu);
    gStates.push_back(state);
  });
  const auto states = [] {
    std::lock_guard<std::mutex> g(gStatesMu);
    return gStates;
  };
  joinAlone();
  ASSERT_TRUE(signal_.waitFor([&] { return engineInitialized(); }));
  EXPECT_EQ(states(), std::vector<unsigned>{1});
  core_->Leave(0);
  ASSERT_TRUE(signal_.waitFor([&] { return states().size() == 2; }));
  EXPECT_EQ(states(), (std::vector<unsigned>{1, 0}));  // automation ended with mastership
  setQueueStateSink(nullptr);
}

TEST_F(EngineOnMasterTest, TheMastersQueueIsActiveAfterTheStartUpPassAndStopsWhenItIsNoLongerMaster) {
  auto* queue = dynamic_cast<WexaQueue*>(gpWEXAQ);
  ASSERT_NE(nullptr, queue);
  // A node that has not been master keeps its queue in state 0.
  EXPECT_EQ(0u, queue->Enabled());
  EXPECT_FALSE(engineInitialized());
  joinAlone();
  ASSERT_TRUE(signal_.waitFor([&] { return engineInitialized(); }));
  ASSERT_TRUE(queue->waitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(1u, queue->Enabled());
  EXPECT_TRUE(queue->validDeck());
  EXPECT_TRUE(core_->getLogicDeckLoaded());
  EXPECT_TRUE(engineOnMaster());

  core_->Leave(0);
  ASSERT_TRUE(signal_.waitFor([&] { return !engineOnMaster() && !engineInitialized(); }));
  ASSERT_TRUE(queue->waitIdle(std::chrono::seconds(10)));
  EXPECT_FALSE(core_->isMaster());
}

}  // namespace

namespace {

// The core object's engine work on the master, through the queue: what the
// engine's cluster resource shows, and the engine's start flags.
class CoreEngineWorkTest : public enginetest::EngineDaemonFixture {
 protected:
  void TearDown() override {
    EngineDaemonFixture::TearDown();
    setAutomationSetting(nullptr);
  }
  void becomeMaster() {
    joinAlone();
    ASSERT_TRUE(signal_.waitFor([&] { return engineInitialized(); }));
    queue = dynamic_cast<WexaQueue*>(gpWEXAQ);
    ASSERT_NE(queue, nullptr);
    ASSERT_TRUE(queue->waitIdle(kBound));
  }
  // Queues core work (parameters from `fill`) and waits until it ran.
  template <class Fill>
  void coreWork(int selector, Fill fill) {
    WorkBlock* w = gpUpdCtl->newResWork(core_, selector);
    ASSERT_NE(w, nullptr);
    fill(*w);
    gpWEXAQ->enqueue(w, false);
    ASSERT_TRUE(queue->waitIdle(kBound));
  }
  void coreWork(int selector) {
    coreWork(selector, [](WorkBlock&) {});
  }
  Ixo_Int cluster(const char* name) {
    IxoResource* r = IXOfindResource(queue->bridge()->engine(), "Cluster");
    return r != nullptr ? IXOResourceGetVarInt(r, name) : -1;
  }

  static constexpr auto kBound = std::chrono::seconds(10);
  WexaQueue* queue = nullptr;
};

TEST_F(CoreEngineWorkTest, StopsAndStartsOfAutomationReachTheEnginesClusterMode) {
  ASSERT_NO_FATAL_FAILURE(becomeMaster());
  EXPECT_EQ(cluster("flag/mode"), 1);
  EXPECT_TRUE(engineStarted());
  EXPECT_TRUE(engineAutomating());

  coreWork(STOP_WEXA, [](WorkBlock& w) { w.parm.b = false; });  // a normal stop
  EXPECT_EQ(cluster("flag/mode"), 0);
  EXPECT_TRUE(engineStopping());
  EXPECT_FALSE(engineAutomating());

  coreWork(START_WEXA);  // automation resumes: not an initial start
  EXPECT_EQ(cluster("flag/mode"), 1);
  EXPECT_TRUE(engineAutomating());
  EXPECT_FALSE(engineStopping());

  // Immediate: the engine's delayed shutdown, which an empty cluster
  // completes in the same sequence; the core is then not started.
  coreWork(STOP_WEXA, [](WorkBlock& w) { w.parm.b = true; });
  EXPECT_EQ(cluster("flag/mode"), 0);
  EXPECT_FALSE(engineStopping());
  EXPECT_FALSE(engineAutomating());
  EXPECT_FALSE(engineStarted());
  // A normal stop of a core that is not started does nothing.
  IXOResourceSetVarInt(IXOfindResource(queue->bridge()->engine(), "Cluster"), "flag/mode", 7);
  coreWork(STOP_WEXA, [](WorkBlock& w) { w.parm.b = false; });
  EXPECT_EQ(cluster("flag/mode"), 7);
  EXPECT_FALSE(engineStopping());
}

TEST_F(CoreEngineWorkTest, AnInitialStartOfAnEngineThatAutomatesChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(becomeMaster());
  IXOResourceSetVarInt(IXOfindResource(queue->bridge()->engine(), "Cluster"), "flag/quorum", 7);
  coreWork(START_WEXA, [](WorkBlock& w) { w.parm.b = true; });
  EXPECT_EQ(cluster("flag/quorum"), 7);  // no second start-up pass
  EXPECT_EQ(cluster("flag/mode"), 1);
}

TEST_F(CoreEngineWorkTest, QuorumChangesReachTheEngineOnlyWhenTheyChange) {
  ASSERT_NO_FATAL_FAILURE(becomeMaster());
  core_->updateQuorumState(HAS_QUORUM);
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_EQ(cluster("flag/quorum"), 0);
  core_->updateQuorumState(PENDING_QUORUM);
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_EQ(cluster("flag/quorum"), 3);
  core_->updateQuorumState(NO_QUORUM);
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_EQ(cluster("flag/quorum"), 1);
  // Unchanged: the engine's value is not written again.
  IXOResourceSetVarInt(IXOfindResource(queue->bridge()->engine(), "Cluster"), "flag/quorum", 7);
  coreWork(SET_QUORUM);
  EXPECT_EQ(cluster("flag/quorum"), 7);
}

TEST_F(CoreEngineWorkTest, OperationalFlagsAndTheCleanupTriggerReachTheEngine) {
  ASSERT_NO_FATAL_FAILURE(becomeMaster());
  coreWork(SET_OPERATIONAL_FLAGS, [](WorkBlock& w) { w.parm.ms = 0x2A98; });
  EXPECT_EQ(cluster("attribute/tracing/level"), 0x2A);
  EXPECT_EQ(cluster("attribute/code/version") & 0xFD, 0x98);
  coreWork(TRIGGER_CLEANUP_FLAG);
  EXPECT_EQ(cluster("flag/mode"), 1);  // the engine goes on
}

TEST_F(CoreEngineWorkTest, WithAutomationOffTheMasterSetsTheEngineUpWithoutAutomating) {
  setAutomationSetting([] { return false; });
  ASSERT_NO_FATAL_FAILURE(becomeMaster());
  EXPECT_EQ(cluster("flag/mode"), 0);
  EXPECT_TRUE(engineStarted());
  EXPECT_FALSE(engineAutomating());
  coreWork(START_WEXA);  // switched on later
  EXPECT_EQ(cluster("flag/mode"), 1);
  EXPECT_TRUE(engineAutomating());
}

}  // namespace
