// The engine lock as the bridge nests it, guarding the model against other
// threads.
#include <atomic>
#include <cerrno>
#include <thread>

#include "qn/thread_annotations.h"
#include "wexae_test_util.h"

namespace wexae_test {
namespace {

class LockTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    lock = new_Ixo_Lock();
  }
  void TearDown() override {
    delete_Ixo_Lock(lock);
    EngineTest::TearDown();
  }
  // The lock is re-entrant and handed between threads on purpose here,
  // which the static analysis cannot follow.
  int obtain(int mode) QN_NO_THREAD_SAFETY_ANALYSIS { return IxoLockObtain(lock, mode); }
  int release() QN_NO_THREAD_SAFETY_ANALYSIS { return IxoLockRelease(lock); }

  Ixo_Lock* lock = nullptr;
};

TEST_F(LockTest, ReentrantForItsHolderAcrossModes) {
  // sequence (1) -> lockTrees (1) -> command buffer (2), one release each.
  ASSERT_EQ(obtain(1), 0);
  ASSERT_EQ(obtain(1), 0);
  ASSERT_EQ(obtain(2), 0);
  EXPECT_EQ(lock->getDepth(), 3u);
  EXPECT_EQ(release(), 0);
  EXPECT_EQ(release(), 0);
  EXPECT_EQ(lock->getDepth(), 1u);
  EXPECT_EQ(release(), 0);
  EXPECT_EQ(lock->getDepth(), 0u);
  EXPECT_EQ(release(), EPERM);
  EXPECT_EQ(obtain(3), EINVAL);
}

TEST_F(LockTest, OtherThreadsWaitUntilTheLastRelease) {
  ASSERT_EQ(obtain(1), 0);
  ASSERT_EQ(obtain(2), 0);
  std::atomic<bool> started{false};
  std::atomic<bool> obtained{false};
  std::thread other([&] {
    started = true;
    ASSERT_EQ(obtain(2), 0);
    obtained = true;
    // The model is this thread's now.
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
    EXPECT_EQ(IXOinsCreateResource(e, "from-other"), 0);
    EXPECT_EQ(IXOinsCompleteConfiguration(e), 0);
    EXPECT_EQ(release(), 0);
  });
  while (!started) std::this_thread::yield();
  // Work of the holder while the other thread waits for the lock.
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  for (int i = 0; i < 200; ++i) make("mine" + std::to_string(i));
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  EXPECT_FALSE(obtained);
  ASSERT_EQ(release(), 0);
  EXPECT_FALSE(obtained);  // one obtain still holds it
  ASSERT_EQ(release(), 0);
  other.join();
  EXPECT_TRUE(obtained);
  EXPECT_NE(IXOfindResource(e, "from-other"), nullptr);
  EXPECT_EQ(e->model->resources.size(), 2u + 200u + 1u);
}

TEST_F(LockTest, AThreadThatDoesNotHoldItCannotReleaseIt) {
  ASSERT_EQ(obtain(1), 0);
  int rc = 0;
  std::thread other([&] { rc = release(); });
  other.join();
  EXPECT_EQ(rc, EPERM);
  EXPECT_EQ(lock->getDepth(), 1u);
  EXPECT_EQ(release(), 0);
}

}  // namespace
}  // namespace wexae_test
