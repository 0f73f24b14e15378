// The control point's event sink may be replaced while control points call
// it: the change returns only once the calls through the sink it replaced
// have ended, so the caller may free that sink.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rmf_test_class.h"

namespace {

using namespace moxa_rmf2v;
using namespace rmf_test;

constexpr auto kWait = std::chrono::seconds(20);

// A sink whose calls can be held at their start until the test opens it.
struct GateSink : RMEventSink {
  void attributesChanged(const char*, const qn_resource_handle*, bool, const rm_attribute_value*,
                         std::uint32_t) override {
    std::unique_lock<std::mutex> g(m);
    ++entered;
    cv.notify_all();
    cv.wait(g, [&] { return open; });
    ++left;
    if (onCall) onCall();
  }
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, kWait, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  int leftCount() {
    std::lock_guard<std::mutex> g(m);
    return left;
  }
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  int left = 0;
  std::function<void()> onCall;
};

class EventSink : public ::testing::Test {
 protected:
  void SetUp() override {
    rmcp_ = std::make_unique<RMRmcp>("Qn.SinkRM", 1, nullptr, 0, 0);
    rccp_ = new RMRccp(&kWidgetDef, rmcp_.get(), 0);  // the control point deletes it
  }
  void change() {
    rm_attribute_value v{};
    v.rm_data_type = QN_UINT32;
    v.rm_value.u32 = 1;
    rccp_->notifyDynamicClassAttrsModified(&v, 1);
  }
  std::unique_ptr<RMRmcp> rmcp_;
  RMRccp* rccp_ = nullptr;
};

TEST_F(EventSink, ReplacingWaitsForTheCallsUnderWayButNotForTheNewSink) {
  GateSink old;
  GateSink next;
  next.release();
  rmcp_->setEventSink(&old);
  std::thread caller([&] { change(); });
  ASSERT_TRUE(old.waitEntered(1));

  std::atomic<bool> replaced{false};
  int leftWhenReplaced = -1;
  std::thread replacer([&] {
    rmcp_->setEventSink(&next);
    leftWhenReplaced = old.leftCount();
    replaced.store(true);
  });
  // The new sink is in place at once; calls through it go on while the
  // change still waits for the old sink's call.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (rmcp_->getEventSink() != &next && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(rmcp_->getEventSink(), &next);
  change();
  EXPECT_EQ(next.leftCount(), 1);

  old.release();
  replacer.join();
  caller.join();
  EXPECT_TRUE(replaced.load());
  EXPECT_EQ(leftWhenReplaced, 1);  // the old sink's call had ended
  rmcp_->setEventSink(nullptr);
  EXPECT_FALSE(rmcp_->useEventSink());
}

// A sink that takes itself away from within its own call does not wait for
// that call (it would wait for ever).
TEST_F(EventSink, ASinkMayRemoveItselfFromItsOwnCall) {
  GateSink sink;
  sink.release();
  sink.onCall = [&] { rmcp_->setEventSink(nullptr); };
  rmcp_->setEventSink(&sink);
  change();
  EXPECT_EQ(sink.leftCount(), 1);
  EXPECT_EQ(rmcp_->getEventSink(), nullptr);
  change();  // reaches nothing
  EXPECT_EQ(sink.leftCount(), 1);
}

}  // namespace
