#include <gtest/gtest.h>

#include <vector>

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
  auto* item = reinterpret_cast<WorkBlock*>(0x1000);
  queue.enqueue(item, false);
  queue.enqueue(nullptr, true);
  ASSERT_EQ(pools.returned.size(), 1u);
  EXPECT_EQ(pools.returned[0], item);
}

TEST_F(WexaqStubTest, EngineCallsAreRefusedAndTheQueueFails) {
  EXPECT_EQ(queue.invokeWEXA(DEFINE_TREE, 0), 1);
  queue.startQueue();
  EXPECT_FALSE(queue.enabled());
}

}  // namespace
