/*
 * Checks the life of a CRunnable: start, stop, join, the handshake of syncStop, and what happens
 * when run() throws, exits its thread or deletes its own object. Most tests pass a lambda to
 * TestRunnable, which runs it on the new thread and notes what reaches the hooks. Results go into
 * locals captured by reference, and the test reads them after join(), which orders the two
 * threads. Timed tests use a virtual clock: they wait until a thread is waiting on it and then
 * advance it by hand. A Gate holds a run still where no clock is involved.
 */
#include "moxa_base/CRunnable.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base_test_util.h"
#include "moxa_base/CException.h"

namespace moxa_base {
namespace {

using namespace std::chrono_literals;

// Holds a run until the test lets it go.
class Gate {
 public:
  // The flag stays set, so a wait() that comes after open() returns at once. There is no way to
  // close the gate again; a test that needs another one makes a new Gate.
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    // The predicate is tested under the lock before and after each wake-up, so neither an early
    // open() nor a spurious wake-up goes wrong.
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A runnable whose body is a function; it records what reaches its hooks.
class TestRunnable : public CRunnable {
 public:
  using Body = std::function<void*(TestRunnable&, void*)>;

  // The defaults give a joinable runnable with no signals blocked and no trace. The order differs
  // from the base's constructor, where joinable comes third, after blockSignals.
  explicit TestRunnable(Body body, int joinable = 1, std::size_t stackSize = 0, int blockSignals = 0,
                        CTraceComponent* trace = nullptr)
      : CRunnable(stackSize, blockSignals, joinable, trace), body_(std::move(body)) {}

  using CRunnable::sleep;
  using CRunnable::testSyncSignals;

  // Set before start(): let exceptions go to the base's handler.
  bool useBaseHandler = false;
  // Set before start(): the handler itself fails.
  bool failingHandler = false;

  // Written on the runnable's thread, read after join().
  std::vector<std::string> exceptions;
  // These ids are plain objects without a lock. They may be read from another thread only after
  // join().
  std::thread::id handlerThread;
  std::thread::id syncHandlerThread;
  std::atomic<int> syncHandlerCalls{0};

 protected:
  void* run(void* arg) override { return body_(*this, arg); }

  // The failing handler is tried first, so it wins if both flags are set. With the base's handler
  // nothing is added to exceptions, so a test in that mode must look at the output instead.
  void handleException(std::exception_ptr error) override {
    handlerThread = std::this_thread::get_id();
    if (failingHandler) throw std::runtime_error("the handler broke");
    if (useBaseHandler) {
      CRunnable::handleException(error);
      return;
    }
    exceptions.push_back(exceptionText(error));
  }

  // Runs when the runnable's thread notices a stop request. The count lets the tests see that one
  // request calls it once, however often the run looks.
  void handleSyncSignals() override {
    syncHandlerThread = std::this_thread::get_id();
    syncHandlerCalls++;
  }

 private:
  Body body_;
};

TEST(CRunnable, RunsOnItsOwnThreadWithItsArgumentAndJoinGivesTheResult) {
  int value = 0;
  std::thread::id runThread;
  // The lambda holds references to the test's locals, so the run must have ended before they go
  // out of scope; join() makes sure of it.
  TestRunnable r([&](TestRunnable&, void* arg) {
    runThread = std::this_thread::get_id();
    *static_cast<int*>(arg) = 7;
    return arg;
  });
  r.start(&value);
  EXPECT_EQ(r.join(), &value);
  EXPECT_EQ(value, 7);
  EXPECT_NE(runThread, std::this_thread::get_id());
}

TEST(CRunnable, NeverStartedRunnableJoinsAndStopsAtOnce) {
  TestRunnable r([](TestRunnable&, void*) -> void* { return nullptr; });
  // With no run to wait for, join() gives null, and the forms that report success give true
  // instead of blocking.
  r.stop();
  EXPECT_EQ(r.join(), nullptr);
  EXPECT_TRUE(r.join(0s));
  EXPECT_TRUE(r.syncStop());
}

TEST(CRunnable, StopEndsASleepingRunWithoutTimePassing) {
  qn::ScopedVirtualClock vc;
  // Static so that its address is a valid result that nothing else would return, which proves that
  // join() handed on the run's own value.
  static int marker;
  TestRunnable r([](TestRunnable& self, void*) -> void* {
    // sleep() gives true when it was ended by a stop request. The clock is not advanced in this
    // test, so the hour cannot pass and only stop() can end the loop.
    while (!self.sleep(1h)) {
    }
    return &marker;
  });
  r.start();
  while (vc->waiters() == 0) std::this_thread::yield();
  // By now the run is known to be waiting on the clock, so the request has to wake a sleeper and
  // is not merely seen before the sleep begins.
  r.stop();
  EXPECT_EQ(r.join(), &marker);
  EXPECT_EQ(r.syncHandlerCalls.load(), 1);
}

TEST(CRunnable, SleepEndsAtItsDeadlineOnTheVirtualClock) {
  qn::ScopedVirtualClock vc;
  // Starts as the opposite of the expected value, so the check at the end fails if sleep() never
  // returned to write it.
  bool stopped = true;
  TestRunnable r([&](TestRunnable& self, void*) -> void* {
    stopped = self.sleep(10s);
    return nullptr;
  });
  r.start();
  while (vc->waiters() == 0) std::this_thread::yield();
  // The sleep is 10s long. After 9s a join with no waiting time must still report a running
  // thread, and the next 1s reaches the deadline exactly.
  vc->advance(9s);
  EXPECT_FALSE(r.join(0s));
  vc->advance(1s);
  r.join();
  EXPECT_FALSE(stopped);
  EXPECT_EQ(r.syncHandlerCalls.load(), 0);
}

TEST(CRunnable, SyncStopIsAHandshakeWithTheRunningThread) {
  std::thread::id runThread;
  // The value -1 means that the run never got as far as the count.
  int handlerCallsAtEnd = -1;
  bool stillRequested = false;
  TestRunnable r([&](TestRunnable& self, void*) -> void* {
    runThread = std::this_thread::get_id();
    while (!self.testSyncSignals()) std::this_thread::yield();
    // A second look must still see the request, since noticing it does not use it up. The handler
    // count read next stays at 1 all the same.
    stillRequested = self.testSyncSignals();
    handlerCallsAtEnd = self.syncHandlerCalls.load();
    return nullptr;
  });
  r.start();
  EXPECT_TRUE(r.syncStop());
  // syncStop returned only after run() did, and the handler ran once, on the
  // runnable's thread, before run() saw the request.
  EXPECT_EQ(handlerCallsAtEnd, 1);
  EXPECT_TRUE(stillRequested);
  EXPECT_EQ(r.syncHandlerThread, runThread);
}

TEST(CRunnable, SyncStopWithALimitGivesUpOnARunThatDoesNotLook) {
  qn::ScopedVirtualClock vc;
  Gate gate;
  TestRunnable r([&](TestRunnable&, void*) -> void* {
    gate.wait();
    return nullptr;
  });
  r.start();
  bool ended = true;
  // syncStop(5s) blocks until the clock reaches its limit, and this test has to move the clock, so
  // the call needs a thread of its own.
  std::thread stopper([&] { ended = r.syncStop(5s); });
  while (vc->waiters() == 0) std::this_thread::yield();
  // The loop above has waited for the stopper to wait on the clock, so its limit is counted from
  // before this step: 4s is too early and 4s + 1s = 5s is the limit.
  vc->advance(4s);
  EXPECT_FALSE(r.join(0s));
  vc->advance(1s);
  stopper.join();
  EXPECT_FALSE(ended);
  // Giving up does not end the run; it still sits at the gate and uses the test's locals. The gate
  // has to be opened and the run joined before the test returns.
  gate.open();
  EXPECT_TRUE(r.join(1h));
}

TEST(CRunnable, DetachedRunnableStillJoinsWhenItsRunEnds) {
  qn::ScopedVirtualClock vc;
  Gate gate;
  static int marker;
  TestRunnable r(
      [&](TestRunnable&, void*) -> void* {
        gate.wait();
        return &marker;
      },
      /*joinable=*/0);
  r.start();
  EXPECT_FALSE(r.join(0s));
  gate.open();
  // Detached concerns the thread, not the object: join() still waits for the end of the run and
  // gives its result.
  EXPECT_EQ(r.join(), &marker);
}

// What the body throws and the text that should reach the handler for it.
struct ThrowCase {
  const char* name;
  std::function<void()> thrower;
  std::string text;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class EscapedException : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(EscapedException, ReachesHandleExceptionOnTheRunnablesThread) {
  std::thread::id runThread;
  TestRunnable r([&](TestRunnable&, void*) -> void* {
    runThread = std::this_thread::get_id();
    GetParam().thrower();
    // Not reached, because the thrower always throws. The value is not null, so the null from
    // join() below could not have come from a normal return.
    return reinterpret_cast<void*>(1);
  });
  r.start();
  EXPECT_EQ(r.join(), nullptr);
  ASSERT_EQ(r.exceptions.size(), 1u);
  EXPECT_EQ(r.exceptions[0], GetParam().text);
  EXPECT_EQ(r.handlerThread, runThread);
}

// The int 42 has no what(), so a fixed text stands for it. The other two give their own text.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EscapedException,
    ::testing::Values(ThrowCase{"StandardError", [] { throw std::runtime_error("boom"); }, "boom"},
                      ThrowCase{"FrameworkException", [] { throw CException(5, "code five"); }, "code five"},
                      ThrowCase{"NotAStandardException", [] { throw 42; },
                                "an exception outside the standard exception family"}),
    [](const auto& info) { return std::string(info.param.name); });

class CRunnableTraceTest : public test::TempRootTest {};

TEST_F(CRunnableTraceTest, DefaultHandlerRecordsOnStandardErrorAndInTheTrace) {
  const std::string file = useMainTraceFile("runnable");
  CTraceComponent* trace = test::newTestComponent("_BRT");
  ASSERT_NE(trace, nullptr);
  TestRunnable r([](TestRunnable&, void*) -> void* { throw std::runtime_error("disk on fire"); }, 1, 0, 0,
                 trace);
  // Must be set before start(), since the new thread reads the flag without a lock.
  r.useBaseHandler = true;
  ::testing::internal::CaptureStderr();
  r.start();
  // The handler writes from the runnable's thread, so the run has to be over before the captured
  // output and the trace file are read.
  r.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ended by an exception: disk on fire\n"), std::string::npos) << err;
  const std::string traced = readFile(file);
  EXPECT_NE(traced.find("_BRT:Errors"), std::string::npos) << traced;
  EXPECT_NE(traced.find("ended by an exception: disk on fire"), std::string::npos) << traced;
  CTraceManager::deleteComponent(trace);
}

// When handleException itself throws, the process must go on, join() gives null, and standard
// error names both the handler's fault and the one it was called for.
TEST(CRunnable, AFailingHandlerLeavesARecordOfBothExceptions) {
  TestRunnable r([](TestRunnable&, void*) -> void* { throw std::runtime_error("first fault"); });
  r.failingHandler = true;
  ::testing::internal::CaptureStderr();
  r.start();
  EXPECT_EQ(r.join(), nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the handler broke"), std::string::npos) << err;
  EXPECT_NE(err.find("first fault"), std::string::npos) << err;
}

TEST(CRunnable, StartWhileRunningIsRefusedAndAFinishedRunnableStartsAfresh) {
  std::atomic<int> runs{0};
  std::vector<bool> requestedAtStart;
  Gate gate;
  TestRunnable r([&](TestRunnable& self, void*) -> void* {
    requestedAtStart.push_back(self.testSyncSignals());
    // Only the first run waits at the gate. The second counts 2 and goes straight through.
    if (++runs == 1) gate.wait();
    return nullptr;
  });
  r.start();
  try {
    r.start();
    ADD_FAILURE() << "a second start while running must throw";
  } catch (const CException& e) {
    // The second start is refused from the moment the first returned, whether or not the new
    // thread has reached its body yet.
    EXPECT_EQ(e.getErrorCode(), EBUSY);
  }
  r.stop();  // a request for the first run only
  gate.open();
  r.join();
  r.start();
  r.join();
  EXPECT_EQ(runs.load(), 2);
  ASSERT_EQ(requestedAtStart.size(), 2u);
  // Start clears the request left from the first run. Entry 0 is not checked, as stop() may come
  // before or after the first run's look.
  EXPECT_FALSE(requestedAtStart[1]);
}

// A thread that waited for its own end would hang for good. join() therefore throws EDEADLK, while
// syncStop() leaves its request in place and returns false at once.
TEST(CRunnable, JoinAndSyncStopFromTheOwnThreadDoNotWaitForThemselves) {
  int joinCode = 0;
  bool syncStopped = true;
  bool requested = false;
  TestRunnable r([&](TestRunnable& self, void*) -> void* {
    try {
      self.join();
    } catch (const CException& e) {
      joinCode = e.getErrorCode();
    }
    syncStopped = self.syncStop();
    requested = self.testSyncSignals();
    return nullptr;
  });
  r.start();
  r.join();
  EXPECT_EQ(joinCode, EDEADLK);
  EXPECT_FALSE(syncStopped);
  EXPECT_TRUE(requested);
}

// With glibc, pthread_exit unwinds the stack much like an exception and passes through catch (...)
// blocks. It must not be taken for a fault, so no exception is noted, and the value 9 is not
// handed on: join() gives null.
TEST(CRunnable, PthreadExitEndsTheRunWithoutAnExceptionRecord) {
  TestRunnable r([](TestRunnable&, void*) -> void* { pthread_exit(reinterpret_cast<void*>(9)); });
  r.start();
  EXPECT_EQ(r.join(), nullptr);
  EXPECT_TRUE(r.exceptions.empty());
}

// A run that deletes its own object, as a thread that hands over one result
// and goes away.
class SelfDeleting : public CRunnable {
 public:
  SelfDeleting(int joinable, std::promise<void>* done) : CRunnable(0, 0, joinable, nullptr), done_(done) {}

 protected:
  void* run(void*) override {
    // Copied to a local first, because done_ is gone with the object after the delete. Nothing
    // after that line may touch a member, and the base must not touch the object once run()
    // returns.
    std::promise<void>* done = done_;
    delete this;
    done->set_value();
    return nullptr;
  }

 private:
  std::promise<void>* done_;
};

class SelfDeletingRun : public ::testing::TestWithParam<int> {};

TEST_P(SelfDeletingRun, EndsCleanly) {
  std::promise<void> done;
  // The object is gone when the run ends, so it cannot be joined. The future is the sign that the
  // run got past its own deletion.
  auto finished = done.get_future();
  (new SelfDeleting(GetParam(), &done))->start();
  EXPECT_EQ(finished.wait_for(60s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(JoinableAndDetached, SelfDeletingRun, ::testing::Values(1, 0));

class SignalMask : public ::testing::TestWithParam<int> {};

TEST_P(SignalMask, BlocksTheAsynchronousSignalsOnlyWhenAsked) {
  sigset_t creator;
  pthread_sigmask(SIG_BLOCK, nullptr, &creator);
  // A new thread inherits its creator's signal mask. If SIGTERM were blocked here already, the
  // case without blocking could not be told apart.
  ASSERT_FALSE(sigismember(&creator, SIGTERM));
  bool termBlocked = false;
  bool segvBlocked = true;
  TestRunnable r(
      [&](TestRunnable&, void*) -> void* {
        sigset_t mine;
        // With a null set pthread_sigmask changes nothing and only reports the current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &mine);
        termBlocked = sigismember(&mine, SIGTERM) == 1;
        segvBlocked = sigismember(&mine, SIGSEGV) == 1;
        return nullptr;
      },
      1, 0, /*blockSignals=*/GetParam());
  r.start();
  r.join();
  EXPECT_EQ(termBlocked, GetParam() != 0);
  EXPECT_FALSE(segvBlocked);
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  EXPECT_FALSE(sigismember(&after, SIGTERM)) << "the creator's own mask must be unchanged";
}

INSTANTIATE_TEST_SUITE_P(Flag, SignalMask, ::testing::Values(0, 1));

TEST(CRunnable, TheStackSizeIsApplied) {
  // 4 * 1,048,576 = 4,194,304 bytes. The check allows more, since the system may give a larger
  // stack than was asked for.
  constexpr std::size_t kSize = 4u << 20;
  std::size_t size = 0;
  TestRunnable r(
      [&](TestRunnable&, void*) -> void* {
        pthread_attr_t attr;
        // A GNU extension that fills attr with the running thread's real values; attr must be
        // destroyed afterwards. If the call fails, size stays 0 and the check below fails.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &size);
          pthread_attr_destroy(&attr);
        }
        return nullptr;
      },
      1, kSize);
  r.start();
  r.join();
  EXPECT_GE(size, kSize);
}

TEST(CRunnableDeathTest, DeletingARunningRunnableFromAnotherThreadAborts) {
#if defined(__SANITIZE_THREAD__)
  // The misuse this guards against is itself a race (the destructor runs
  // while the thread reads the object), which ThreadSanitizer reports and
  // ends the child on before the guard's message is written.
  GTEST_SKIP() << "the guarded misuse is a race that ThreadSanitizer stops first";
#endif
  // Runs the test binary afresh for the child instead of only forking, which is unreliable in a
  // process that has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Gate gate;
        auto* r = new TestRunnable([&](TestRunnable&, void*) -> void* {
          // The gate is never opened, so the run is certain to be unfinished when the object is
          // deleted. All this happens in the child process, which ends there.
          gate.wait();
          return nullptr;
        });
        r->start();
        delete r;
      },
      "destroyed by another thread while its thread runs");
}

}  // namespace
}  // namespace moxa_base
