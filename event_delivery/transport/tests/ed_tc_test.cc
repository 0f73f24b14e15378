// Transport controller: the primary's retry policy, interruption of retry
// waits, activation after a failed one, and the receiver thread.
#include "ed_tc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ed_cache_test_util.h"
#include "ed_fake_transport.h"
#include "ed_test_clock.h"
#include "ed_threads.h"
#include "vek_handle.h"
#include "vek_transport.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

using edtest::EdVirtualClock;
using edtest::FakeTransport;
namespace fs = std::filesystem;

// Spins until the predicate holds and gives up after 60 seconds of steady_clock, returning false
// so that the caller's ASSERT_TRUE fails. The predicate runs on the calling thread, so one that
// reads data another thread writes must do its own locking.
template <class Pred>
bool WaitFor(Pred pred) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Owns the handle, its configuration and a controller that points back to the handle. A test that
// destroys the controller itself must set tc_ to null, or TearDown destroys it a second time.
class TcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    __atomic_store_n(&OQA_threads_enabled, 1, __ATOMIC_RELAXED);
    handle_.agentInfo = agent_info_new();
  }
  void TearDown() override {
    // The controller goes first because it still points to handle_, whose names and configuration
    // are freed next.
    if (tc_) TC_destroy(tc_);
    vek_free_transport_names(&handle_);
    agent_info_free(handle_.agentInfo);
  }
  void Set(const std::string& key, const std::string& value) {
    agent_setenv(handle_.agentInfo, key.c_str(), value.c_str());
  }
  // One FILE transport "a" writing to `file` (a configuration path).
  void Build(const std::string& file, int connection_mode = VEK_CONN_FROM_CONFIG, int expect = 1) {
    // Keys are built from a name and a suffix: transport "a" is described by aType and aChannels,
    // and its channel "ca" by caFileName.
    Set("TransportList", "a");
    Set("aType", "FILE");
    Set("aChannels", "ca");
    Set("caFileName", file);
    ASSERT_GT(evaluate_transport_list(&handle_), 0);
    tc_ = TC_create();
    TC_init(tc_);
    // Handle and controller are linked both ways before the list is built and the primary
    // activated. A failing ASSERT here leaves just Build, not the calling test.
    tc_->handle = &handle_;
    handle_.transportController = tc_;
    ASSERT_EQ(TC_init_transport_list(tc_), 1);
    ASSERT_EQ(TC_primaryTransport(tc_, nullptr, 0, 0, connection_mode, VEK_DELIVERY_SEND), expect);
  }
  int Put(const std::string& text) { return tc_put_f(&handle_, text.data(), static_cast<long>(text.size())); }

  edtest::TempRoot root_;
  VekHandle handle_{};
  TransportController* tc_ = nullptr;
};

// The first two fields are the configured policy, the last two the expected number of sends and
// the seconds spent waiting between them.
struct RetryCase {
  int interval;
  int count;
  int attempts;
  int seconds;
};

void PrintTo(const RetryCase& c, std::ostream* os) {
  qn_test::printFields(os, "interval", c.interval, "count", c.count, "attempts", c.attempts, "seconds",
                       c.seconds);
}

class RetryTest : public TcTest, public ::testing::WithParamInterface<RetryCase> {};

// A put makes one attempt plus its retries, with the interval before each retry: interval 2 and
// count 3 give 4 attempts and 3 * 2 = 6 seconds. An interval with count 0 still gives one retry,
// so {5, 0} makes 2 attempts in 5 seconds, while {0, 2} makes 3 attempts without waiting.
TEST_P(RetryTest, EachPutMakesThePrimarysAttemptsThenWraps) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  FakeTransport fake;
  Set("aRetryInterval", std::to_string(GetParam().interval));
  Set("aRetryCount", std::to_string(GetParam().count));
  Build("/out");
  fake.Install(&handle_);
  fake.SetMode(FakeTransport::kRefuse);
  auto start = clock.elapsed();
  EXPECT_EQ(Put("e\x01"), -1);
  EXPECT_EQ(fake.Attempts(), GetParam().attempts);
  EXPECT_EQ(clock.elapsed() - start, std::chrono::seconds(GetParam().seconds));
  EXPECT_EQ(tc_->wrapCount, 1);
  fake.SetMode(FakeTransport::kAccept);
  // The result is the byte count, 2 for "f" and its end byte. Transports are numbered from 1, so
  // success on the primary is recorded as 1.
  EXPECT_EQ(Put("f\x01"), 2);
  EXPECT_EQ(tc_->lastsuccess_Xport, 1);
}

INSTANTIATE_TEST_SUITE_P(Policies, RetryTest,
                         ::testing::Values(RetryCase{0, 0, 1, 0}, RetryCase{5, 0, 2, 5},
                                           RetryCase{2, 3, 4, 6}, RetryCase{0, 2, 3, 0}),
                         [](const auto& i) {
                           return qn_test::caseName("interval", i.param.interval, "count", i.param.count);
                         });

// The put runs on a second thread, and the test does not move the manual clock, so the 120-second
// retry wait has to be ended by the interruption.
TEST_F(TcTest, InterruptionEndsARetryWaitAndTheSend) {
  EdVirtualClock clock(EdVirtualClock::kManual);
  FakeTransport fake;
  Set("aRetryInterval", "120");
  Set("aRetryCount", "3");
  Build("/out");
  fake.Install(&handle_);
  fake.SetMode(FakeTransport::kRefuse);
  auto result = std::async(std::launch::async, [&] { return Put("e\x01"); });
  // One attempt alone would not prove that the put has reached its wait; a waiter on the clock
  // does, so the interruption lands in the wait itself.
  ASSERT_TRUE(WaitFor([&] { return fake.Attempts() == 1 && clock.waiters() > 0; }));
  TC_interrupt(tc_, 1);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);
  // Still one attempt: the three configured retries are given up, not hurried through.
  EXPECT_EQ(fake.Attempts(), 1);
  // Interrupted, a wait returns at once; cleared, sleeping works again.
  EXPECT_EQ(TC_sleep(tc_, 60, 0), 1);
  TC_interrupt(tc_, 0);
  EXPECT_EQ(TC_is_interrupted(tc_), 0);
}

// The arguments are seconds and milliseconds, which add up: 2 and 500 make 2500 ms. A full wait
// returns 0, an interrupted one 1.
TEST_F(TcTest, SleepWaitsItsTime) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  Build("/out");
  auto start = clock.elapsed();
  EXPECT_EQ(TC_sleep(tc_, 2, 500), 0);
  EXPECT_EQ(clock.elapsed() - start, std::chrono::milliseconds(2500));
}

TEST_F(TcTest, AFailedActivationIsTriedAgainByTheNextSend) {
  // Opened at activation; its directory is missing at first.
  Build("/later/out", VEK_CONN_ORIENTED, -1);
  EXPECT_EQ(handle_.currentTransport, nullptr);
  // This event is lost, not queued: the file checked at the end holds "b" and "c" but no "a".
  EXPECT_EQ(Put("a\x01"), -1);
  fs::create_directories(root_.Real("/later"));
  EXPECT_EQ(Put("b\x01"), 2);
  ASSERT_NE(handle_.currentTransport, nullptr);
  EXPECT_EQ(tc_->currXport, 1);
  EXPECT_EQ(Put("c\x01"), 2);
  TC_destroy(tc_);
  tc_ = nullptr;
  // The literal is split because a hex escape takes every hex digit that follows, so "\x01c" would
  // be read as a single character.
  EXPECT_EQ(edtest::ReadFile(root_.Real("/later/out")),
            "b\x01"
            "c\x01");
}

// Guards g_received, which Collect fills on the receiver thread while the test thread reads it.
std::mutex g_mu;
std::vector<std::string> g_received;
int Collect(VekHandle*, const char* payload, long length) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_received.emplace_back(payload, static_cast<size_t>(length));
  return static_cast<int>(length);
}

// Sets the transport up by hand because Build activates for sending, and this needs
// VEK_DELIVERY_RECEIVE.
TEST_F(TcTest, ReceiverThreadPollsAndStops) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  edtest::WriteFile(root_.Real("/in"), "r1\x01r2\x01");
  Set("TransportList", "a");
  Set("aType", "FILE");
  Set("aChannels", "ca");
  Set("caFileName", "/in");
  ASSERT_GT(evaluate_transport_list(&handle_), 0);
  tc_ = TC_create();
  TC_init(tc_);
  tc_->handle = &handle_;
  handle_.transportController = tc_;
  ASSERT_EQ(TC_init_transport_list(tc_), 1);
  ASSERT_EQ(TC_primaryTransport(tc_, nullptr, 0, 0, VEK_CONN_FROM_CONFIG, VEK_DELIVERY_RECEIVE), 1);
  {
    // The vector outlives a test, so leftovers from a repeated run in the same process would spoil
    // the count of two.
    std::lock_guard<std::mutex> lock(g_mu);
    g_received.clear();
  }
  TC_setProcess(tc_, Collect);
  ASSERT_EQ(TC_start_receiver(&handle_), 0);
  EXPECT_EQ(TC_start_receiver(&handle_), 0);  // one runs already
  ASSERT_TRUE(WaitFor([] {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_received.size() == 2;
  }));
  // Called without holding g_mu, since the receiver thread may need that lock in Collect before it
  // can finish.
  EXPECT_EQ(TC_stop_receiver(tc_), 0);
  std::lock_guard<std::mutex> lock(g_mu);
  EXPECT_EQ(g_received, (std::vector<std::string>{"r1\x01", "r2\x01"}));
}

// The empty input keeps the receiver without events, and TC_destroy is called with no
// TC_stop_receiver before it.
TEST_F(TcTest, DestroyStopsARunningReceiver) {
  EdVirtualClock clock(EdVirtualClock::kAuto);
  edtest::WriteFile(root_.Real("/in"), "");
  Set("TransportList", "a");
  Set("aType", "FILE");
  Set("aChannels", "ca");
  Set("caFileName", "/in");
  ASSERT_GT(evaluate_transport_list(&handle_), 0);
  tc_ = TC_create();
  tc_->handle = &handle_;
  handle_.transportController = tc_;
  ASSERT_EQ(TC_init_transport_list(tc_), 1);
  ASSERT_EQ(TC_primaryTransport(tc_, nullptr, 0, 0, VEK_CONN_FROM_CONFIG, VEK_DELIVERY_RECEIVE), 1);
  ASSERT_EQ(TC_start_receiver(&handle_), 0);
  EXPECT_EQ(TC_destroy(tc_), 0);
  tc_ = nullptr;
}

}  // namespace
