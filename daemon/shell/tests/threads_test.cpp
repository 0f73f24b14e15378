/*
 * Runs the daemon's worker threads on fake dispatchers and checks how each thread ends. A
 * dispatcher that throws or returns an error must lead to the fatal exit, which the fixture
 * replaces with a hook that records the call. Without the hook the process really ends, so that
 * case is a death test. The queue and publisher threads find their objects through global
 * pointers, which must be set before the threads start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <cstdlib>

#include "morvane/shell/Threads.h"
#include "morvane/shell/WEXAQ.h"
#include "ZenorPublisher.h"

namespace {

using namespace std::chrono_literals;

struct FatalRecord {
  std::atomic<int> calls{0};
  std::atomic<int> code{-1};
  std::string msg;
};
FatalRecord gFatalSeen;

void recordFatal(int code, unsigned, const char*, const char* msg) {
  // The call count is raised last, so a thread that sees the new count also sees the code and
  // message stored before it.
  gFatalSeen.msg = msg;
  gFatalSeen.code.store(code);
  gFatalSeen.calls.fetch_add(1);
}

// Polls about every millisecond and gives up after ten seconds, so a condition that is not met
// fails the test instead of hanging it.
bool eventually(const std::function<bool()>& pred) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record is global and would otherwise carry the calls of an earlier test into this one.
    gFatalSeen.calls = 0;
    gFatalSeen.code = -1;
    setThreadFatalExit(&recordFatal);
  }
  void TearDown() override { setThreadFatalExit(nullptr); }
};

class ThrowingSession : public TarnSessionDispatch {
 public:
  explicit ThrowingSession(int okRounds) : left_(okRounds) {}
  void dispatchAndStay() override {
    rounds.fetch_add(1);
    // fetch_sub returns the value before the subtraction. With okRounds 3 the calls see 3, 2 and 1
    // and pass, and the fourth sees 0 and throws, hence four rounds in the test below.
    if (left_.fetch_sub(1) <= 0) throw std::runtime_error("session closed");
    std::this_thread::sleep_for(1ms);
  }
  std::atomic<int> rounds{0};

 private:
  std::atomic<int> left_;
};

TEST_F(ThreadsTest, SessionDispatchThatThrowsEndsTheDaemonWithRestart) {
  ThrowingSession session(3);
  WKThread thread(&session);
  thread.join();
  EXPECT_EQ(session.rounds.load(), 4);
  EXPECT_EQ(gFatalSeen.calls.load(), 1);
  EXPECT_EQ(gFatalSeen.code.load(), kDieRestart);
}

TEST_F(ThreadsTest, SessionDispatchRunsUntilStopped) {
  // At a millisecond or more per round this budget lasts for days, so the loop can end here only
  // through syncStop.
  ThrowingSession session(1 << 30);
  WKThread thread(&session);
  ASSERT_TRUE(eventually([&] { return session.rounds.load() > 2; }));
  EXPECT_TRUE(thread.syncStop());
  EXPECT_EQ(gFatalSeen.calls.load(), 0);
}

class FailingController : public GsControllerDispatch {
 public:
  int dispatch(int flag) override {
    flags.store(flag);
    // Rounds 1 and 2 succeed; the third sets errno and fails with 7.
    if (++rounds < 3) return 0;
    errno = 104;
    return 7;
  }
  const char* rcName(int) const override { return "GS_FAILED"; }
  std::atomic<int> rounds{0};
  std::atomic<int> flags{0};
};

TEST_F(ThreadsTest, FailingGroupServicesDispatchEndsTheDaemonWithoutRestart) {
  FailingController controller;
  GsWKThread thread(&controller);
  thread.join();
  EXPECT_EQ(controller.rounds.load(), 3);
  EXPECT_EQ(controller.flags.load(), 1);
  // errno belongs to each thread, so the test can see the worker's 104 only because it was saved
  // in this global.
  EXPECT_EQ(gGsDispatchErrno.load(), 104);
  EXPECT_EQ(gFatalSeen.code.load(), kDieNoRestart);
}

class CountingQueue : public WEXAQ {
 public:
  void startQueue() override { started.fetch_add(1); }
  std::atomic<int> started{0};
};

class CountingPublisher : public ZenorPublisher {
 public:
  CountingPublisher() : ZenorPublisher(nullptr) {}
  void startPublish() override { started.fetch_add(1); }
  std::atomic<int> started{0};
};

TEST_F(ThreadsTest, QueueAndPublisherThreadsRunTheirLoops) {
  CountingQueue queue;
  CountingPublisher publisher;
  gpWEXAQ = &queue;
  gpPubM = &publisher;
  {
    WEXAQThread q;
    ZenorPublisherThread p;
    // Both threads are joined before the global pointers are cleared, since their loops are
    // reached through those pointers.
    q.join();
    p.join();
  }
  gpWEXAQ = nullptr;
  gpPubM = nullptr;
  EXPECT_EQ(queue.started.load(), 1);
  EXPECT_EQ(publisher.started.load(), 1);
}

}  // namespace

namespace {

TEST(ThreadsDeathTest, SessionFailureWithoutHookEndsTheProcessForARestart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setThreadFatalExit(nullptr);
  EXPECT_EXIT(
      {
        ThrowingSession session(0);
        WKThread thread(&session);
        thread.join();
        std::_Exit(42);  // not reached: the fatal exit ends the process first
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
