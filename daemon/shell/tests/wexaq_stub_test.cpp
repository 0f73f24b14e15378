/*
 * Covers the least form of the engine queue and the hooks that replace it. The base queue is
 * disabled: it refuses engine calls and hands queued items straight back to the pool behind
 * gpUpdCtl. A factory hook decides which queue class makeWEXAQ creates, and a namer hook supplies
 * object names. Both hooks are global, so each test sets them back to null.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "IString.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"

namespace {

// Records what goes back to the pools.
class RecordingUpdCtl : public UpdCtl {
 public:
  void deleteResWork(WorkBlock* work) override { returned.push_back(work); }
  std::vector<WorkBlock*> returned;
};

class WexaqStubTest : public ::testing::Test {
 protected:
  void SetUp() override { gpUpdCtl = &pools; }
  void TearDown() override { gpUpdCtl = nullptr; }
  RecordingUpdCtl pools;
  WEXAQ queue;
};

TEST_F(WexaqStubTest, ItemsOfADisabledQueueGoBackToThePool) {
  EXPECT_FALSE(queue.enabled());
  // The address is made up and must not be dereferenced; the queue may only pass the pointer on.
  // The null item queued after it must not reach the pool, so one return is expected.
  auto* item = reinterpret_cast<WorkBlock*>(0x1000);
  queue.enqueue(item, false);
  queue.enqueue(nullptr, true);
  ASSERT_EQ(pools.returned.size(), 1u);
  EXPECT_EQ(pools.returned[0], item);
}

TEST_F(WexaqStubTest, EngineCallsAreRefusedAndTheQueueFails) {
  EXPECT_EQ(queue.invokeWEXA(WexaArgs<DEFINE_TREE>{nullptr}, 0), 1);
  queue.startQueue();
  EXPECT_FALSE(queue.enabled());
}

}  // namespace

namespace {

class HookQueue : public WEXAQ {};

WEXAQ* makeHookQueue() { return new HookQueue(); }

int nameEverything(ResBase* /*res*/, IString& /*name*/, IString* /*cls*/, bool /*old*/, bool sim,
                   bool /*cleanup*/) {
  // Two different results show that the sim argument arrives in its own place and that the namer's
  // return value comes back unchanged.
  return sim ? 7 : 5;
}

TEST(WexaqHooks, TheCoreMakesTheInstalledQueueOrTheLeastForm) {
  std::unique_ptr<WEXAQ> least(makeWEXAQ());
  EXPECT_EQ(dynamic_cast<HookQueue*>(least.get()), nullptr);
  EXPECT_FALSE(least->enabled());
  setWexaqFactory(&makeHookQueue);
  std::unique_ptr<WEXAQ> installed(makeWEXAQ());
  // Reset before the check, so the factory is not left in place for later tests; the queue already
  // made is not affected.
  setWexaqFactory(nullptr);
  EXPECT_NE(dynamic_cast<HookQueue*>(installed.get()), nullptr);
}

TEST(WexaqHooks, ObjectsAreNamedByTheInstalledNamerOnly) {
  IString* none = nullptr;
  IString name;
  // With no namer installed the call returns 1 and leaves the name empty.
  EXPECT_EQ(ZENOR_WEXA::getName2(nullptr, name, none, false, false, false), 1);
  EXPECT_TRUE(name.empty());
  setEngineNamer(&nameEverything);
  EXPECT_EQ(ZENOR_WEXA::getName2(nullptr, name, none, false, false, false), 5);
  EXPECT_EQ(ZENOR_WEXA::getName2(nullptr, name, none, false, true, false), 7);
  setEngineNamer(nullptr);
  EXPECT_EQ(ZENOR_WEXA::getName2(nullptr, name, none, false, false, false), 1);
}

}  // namespace
